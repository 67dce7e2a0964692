// sha256, key parsing and Ed25519: the installer's only uses of libcrypto.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "error.h"
#include "files.h"

struct evp_pkey_st;
struct evp_md_ctx_st;

namespace vorn {

struct KeyFree {
  void operator()(evp_pkey_st* k) const;
};
// Key owns one libcrypto key, public or private.
using Key = std::unique_ptr<evp_pkey_st, KeyFree>;

struct CtxFree {
  void operator()(evp_md_ctx_st* c) const;
};
// Ctx owns one libcrypto digest context (EVP_MD_CTX_new).
using Ctx = std::unique_ptr<evp_md_ctx_st, CtxFree>;

// parsekey reads a DER SubjectPublicKeyInfo; bytes after it are refused.
Error parsekey(std::string_view der, Key* out);
// ed25519 reports a type mismatch unless key is an Ed25519 key, and refuses a public
// key that is not the canonical encoding of a point outside the eight of small order:
// with such a key one forged signature verifies for any message.
Error ed25519(const Key& key);
// smallorder tells whether raw, the 32 bytes of an Ed25519 public key, encodes a point of
// small order or encodes a point non-canonically (y not below 2^255 - 19).
bool smallorder(std::string_view raw);
// verified tells whether signature is a valid Ed25519 signature of message (RFC 8032,
// pure, no context). Any malformed signature simply does not verify.
bool verified(const Key& key, std::string_view message, std::string_view signature);

// sha256 hashes f from its current position to its end in fixed-size chunks, counting
// the bytes, and gives the digest as lower-case hexadecimal.
Error sha256(const File& f, std::uint64_t* count, std::string* digest);

// For the release tool: a new key pair, its PEM and DER forms, and signing.
Error keygen(Key* out);
Error privatepem(const Key& key, std::string* out);
Error parsepem(std::string_view pem, Key* out);
Error parsepublicpem(std::string_view pem, Key* out);
Error publicder(const Key& key, std::string* out);
Error sign(const Key& key, std::string_view message, std::string* signature);

}  // namespace vorn
