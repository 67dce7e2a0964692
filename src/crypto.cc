#include "crypto.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <vector>

#include "base64.h"

namespace vorn {
namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using Bio = std::unique_ptr<BIO, BioFree>;

// libcrypto names the operation and libcrypto's reason, and empties its error queue.
Error libcrypto(const std::string& op) {
  unsigned long code = ERR_get_error();
  std::string reason = "unknown error";
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    reason = buf;
  }
  ERR_clear_error();
  return op + ": " + reason;
}

const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

void CtxFree::operator()(evp_md_ctx_st* c) const { EVP_MD_CTX_free(c); }

void KeyFree::operator()(evp_pkey_st* k) const { EVP_PKEY_free(k); }

Error parsekey(std::string_view der, Key* out) {
  const unsigned char* p = bytes(der);
  Key key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
  if (!key) return libcrypto("parse public key");
  if (p != bytes(der) + der.size()) return "parse public key: trailing data after the key";
  *out = std::move(key);
  return none;
}

Error ed25519(const Key& key) {
  if (EVP_PKEY_get_id(key.get()) == EVP_PKEY_ED25519) return none;
  const char* name = EVP_PKEY_get0_type_name(key.get());
  return std::string("key type mismatch: want ED25519, have ") + (name ? name : "unknown");
}

bool verified(const Key& key, std::string_view message, std::string_view signature) {
  // libcrypto refuses a signature that is not 64 bytes, whose scalar is not below
  // the group order, or whose point encoding differs from the recomputed one.
  Ctx ctx(EVP_MD_CTX_new());
  bool ok = ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
            EVP_DigestVerify(ctx.get(), bytes(signature), signature.size(), bytes(message),
                             message.size()) == 1;
  ERR_clear_error();
  return ok;
}

Error sha256(const File& f, std::uint64_t* count, std::string* digest) {
  Ctx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return libcrypto("sha256");
  std::vector<std::uint8_t> buf(1 << 20);
  std::uint64_t n = 0;
  for (;;) {
    std::size_t got = 0;
    if (Error e = read(f, buf, &got)) return e;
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

Error privatepem(const Key& key, std::string* out) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio ||
      PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return libcrypto("write private key");
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  out->assign(data, static_cast<std::size_t>(n));
  return none;
}

Error parsepem(std::string_view pem, Key* out) {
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
  int n = i2d_PUBKEY(key.get(), &der);
  if (n <= 0) return libcrypto("encode public key");
  out->assign(reinterpret_cast<const char*>(der), static_cast<std::size_t>(n));
  OPENSSL_free(der);
  return none;
}

Error sign(const Key& key, std::string_view message, std::string* signature) {
  Ctx ctx(EVP_MD_CTX_new());
  std::size_t n = 0;
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &n, bytes(message), message.size()) != 1)
    return libcrypto("sign");
  std::string sig(n, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &n, bytes(message),
                     message.size()) != 1)
    return libcrypto("sign");
  sig.resize(n);
  *signature = std::move(sig);
  return none;
}

}  // namespace vorn
