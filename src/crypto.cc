/*
 * Wraps libcrypto's key, signature and digest calls behind Error values and owning pointers. Keys
 * come in through the DER and PEM parsers or keygen. A caller passes a key to ed25519 to have its
 * type and strength checked, since verified takes the key as given. Failures go through one helper
 * that turns libcrypto's error queue into a message. That queue is shared by the calls of a
 * thread, so code that may fill it also empties it.
 */
#include "crypto.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstring>
#include <vector>

#include "base64.h"

namespace vorn {
namespace {

// BIO_free returns an int and takes the library's own type, so this small functor adapts it for
// unique_ptr.
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using Bio = std::unique_ptr<BIO, BioFree>;

// libcrypto names the operation and libcrypto's reason, and empties its error queue.
Error libcrypto(const std::string& op) {
  // The earliest queued error is taken, as it lies nearest the cause; later entries usually only
  // add context.
  unsigned long code = ERR_get_error();
  std::string reason = "unknown error";
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    reason = buf;
  }
  // Without this, entries left behind would be reported as the reason of some later, unrelated
  // failure.
  ERR_clear_error();
  return op + ": " + reason;
}

// The result points into s and is not null-terminated, so callers pass the length along with it.
const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

void CtxFree::operator()(evp_md_ctx_st* c) const { EVP_MD_CTX_free(c); }

void KeyFree::operator()(evp_pkey_st* k) const { EVP_PKEY_free(k); }

Error parsekey(std::string_view der, Key* out) {
  const unsigned char* p = bytes(der);
  // d2i_PUBKEY moves p past the bytes it consumed, which is what makes the check for trailing data
  // possible.
  Key key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
  if (!key) return libcrypto("parse public key");
  if (p != bytes(der) + der.size()) return "parse public key: trailing data after the key";
  *out = std::move(key);
  return none;
}

// A wrong length also gives true, so a caller that refuses on true refuses it as well.
bool smallorder(std::string_view raw) {
  if (raw.size() != 32) return true;
  // The y coordinate, little-endian, without the sign bit of x in the top bit.
  unsigned char y[32];
  for (int i = 0; i < 32; i++) y[i] = static_cast<unsigned char>(raw[i]);
  // Clearing the sign bit lets one table row stand for both signs of x: a last byte of 0x80
  // becomes 0x00.
  y[31] &= 0x7f;
  // Non-canonical: y at or above p = 2^255 - 19, that is 0x7fff...ffed and up.
  bool top = y[31] == 0x7f && y[0] >= 0xed;
  // The end bytes are already compared, so bytes 1 to 30 must all be 0xff. With 0xed first the
  // value is p itself and is refused here; with 0xec it is p - 1, which passes on to the table.
  for (int i = 1; i < 31 && top; i++) top = y[i] == 0xff;
  if (top) return true;
  // The y of the eight points of small order (each with either sign of x): 0 (order 4),
  // 1 (the identity), p - 1 (order 2), and the two of order 8.
  static const unsigned char kSmall[5][32] = {
      {0},
      {1},
      {0xec, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
       0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
       0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
      {0x26, 0xe8, 0x95, 0x8f, 0xc2, 0xb2, 0x27, 0xb0, 0x45, 0xc3, 0xf4,
       0x89, 0xf2, 0xef, 0x98, 0xf0, 0xd5, 0xdf, 0xac, 0x05, 0xd3, 0xc6,
       0x33, 0x39, 0xb1, 0x38, 0x02, 0x88, 0x6d, 0x53, 0xfc, 0x05},
      {0xc7, 0x17, 0x6a, 0x70, 0x3d, 0x4d, 0xd8, 0x4f, 0xba, 0x3c, 0x0b,
       0x76, 0x0d, 0x10, 0x67, 0x0f, 0x2a, 0x20, 0x53, 0xfa, 0x2c, 0x39,
       0xcc, 0xc6, 0x4e, 0xc7, 0xfd, 0x77, 0x92, 0xac, 0x03, 0x7a},
  };
  // Only canonical values need rows, because p and p + 1, the other spellings of 0 and 1, have
  // returned above.
  for (const auto& s : kSmall)
    if (std::memcmp(s, y, 32) == 0) return true;
  return false;
}

Error ed25519(const Key& key) {
  // The type comes first, because the 32-byte raw form read below is meaningful only for the
  // expected kind of key.
  if (EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) {
    const char* name = EVP_PKEY_get0_type_name(key.get());
    return std::string("key type mismatch: want ED25519, have ") + (name ? name : "unknown");
  }
  unsigned char raw[32];
  std::size_t n = sizeof raw;
  // n goes in as the buffer's capacity and comes back as the length written, hence the second
  // test.
  if (EVP_PKEY_get_raw_public_key(key.get(), raw, &n) != 1 || n != sizeof raw)
    return libcrypto("read public key");
  if (smallorder(std::string_view(reinterpret_cast<const char*>(raw), n)))
    return "a weak public key (a point of small order, or encoded non-canonically): a "
           "signature it accepts can be made without any private key";
  return none;
}

bool verified(const Key& key, std::string_view message, std::string_view signature) {
  // libcrypto refuses a signature that is not 64 bytes, whose scalar is not below
  // the group order, or whose point encoding differs from the recomputed one.
  Ctx ctx(EVP_MD_CTX_new());
  // The digest argument is null because Ed25519 does its own hashing, which also calls for the
  // one-shot EVP_DigestVerify. Comparing with 1 matters: a mismatch gives 0 and other errors may
  // be negative, which would count as true.
  bool ok = ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
            EVP_DigestVerify(ctx.get(), bytes(signature), signature.size(), bytes(message),
                             message.size()) == 1;
  // A rejected signature may leave entries in the queue although no Error is returned for it.
  ERR_clear_error();
  return ok;
}

// The outputs are set only after the final step, so a failed read leaves both untouched.
Error sha256(const File& f, std::uint64_t* count, std::string* digest) {
  Ctx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return libcrypto("sha256");
  // One reused 1 MiB buffer keeps memory use constant whatever the file's size.
  std::vector<std::uint8_t> buf(1 << 20);
  std::uint64_t n = 0;
  for (;;) {
    std::size_t got = 0;
    if (Error e = read(f, buf, &got)) return e;
    // Only a count of zero marks the end; a short read is hashed and the loop goes on.
    if (got == 0) break;
    if (EVP_DigestUpdate(ctx.get(), buf.data(), got) != 1) return libcrypto("sha256");
    n += got;
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), md, &len) != 1) return libcrypto("sha256");
  *count = n;
  *digest = hex(std::string_view(reinterpret_cast<const char*>(md), len));
  return none;
}

Error keygen(Key* out) {
  Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (!key) return libcrypto("generate key");
  *out = std::move(key);
  return none;
}

// The null cipher means the PEM text is written unencrypted.
Error privatepem(const Key& key, std::string* out) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio ||
      PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return libcrypto("write private key");
  char* data = nullptr;
  // data points into memory that the BIO owns, so it is copied into out before bio is destroyed on
  // return.
  long n = BIO_get_mem_data(bio.get(), &data);
  out->assign(data, static_cast<std::size_t>(n));
  return none;
}

Error parsepem(std::string_view pem, Key* out) {
  // The BIO reads pem in place without copying it. If it cannot be made, key stays null and the
  // same error path is taken.
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  Key key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!key) return libcrypto("read private key");
  *out = std::move(key);
  return none;
}

Error parsepublicpem(std::string_view pem, Key* out) {
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  Key key(bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!key) return libcrypto("read public key");
  *out = std::move(key);
  return none;
}

Error publicder(const Key& key, std::string* out) {
  unsigned char* der = nullptr;
  // Given a null pointer, i2d_PUBKEY allocates the buffer itself, and it must be released with
  // OPENSSL_free.
  int n = i2d_PUBKEY(key.get(), &der);
  if (n <= 0) return libcrypto("encode public key");
  out->assign(reinterpret_cast<const char*>(der), static_cast<std::size_t>(n));
  OPENSSL_free(der);
  return none;
}

Error sign(const Key& key, std::string_view message, std::string* signature) {
  Ctx ctx(EVP_MD_CTX_new());
  std::size_t n = 0;
  // The call with a null output only asks for the signature's size, 64 for Ed25519; the second
  // call signs.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &n, bytes(message), message.size()) != 1)
    return libcrypto("sign");
  std::string sig(n, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &n, bytes(message),
                     message.size()) != 1)
    return libcrypto("sign");
  // n now holds the length actually written, which may be below the size first reported.
  sig.resize(n);
  *signature = std::move(sig);
  return none;
}

}  // namespace vorn
