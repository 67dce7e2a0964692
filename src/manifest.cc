/*
 * Decides whether an update archive is the one a signed manifest describes, and gives the
 * release's version. The longer verify goes from manifest and key to signature, payload, platform
 * entry and archive, stopping at the first failure with a Refusal that names the input at fault.
 * The shorter one runs it and turns a Refusal into the end of the run.
 */
#include "manifest.h"

#include "base64.h"
#include "crypto.h"
#include "fail.h"
#include "json.h"

namespace vorn {
namespace {

std::optional<Refusal> refuse(Input in, std::string reason, bool opaque = false) {
  return Refusal{in, std::move(reason), opaque};
}

}  // namespace

std::optional<Refusal> verify(const File& archive, std::string_view manifest,
                              std::string_view platform, std::string_view key,
                              std::string* version) {
  Envelope envelope;
  if (Error e = decode(manifest, &envelope)) return refuse(Input::Manifest, *e);
  std::string der;
  if (Error e = unbase64(key, &der)) return refuse(Input::PublicKey, *e);
  Key public_key;
  if (Error e = parsekey(der, &public_key)) return refuse(Input::PublicKey, *e);
  std::string signature;
  if (Error e = unbase64(envelope.Signature, &signature)) return refuse(Input::Signature, *e);
  if (Error e = ed25519(public_key)) return refuse(Input::PublicKey, *e);
  // The signature covers the very string that is decoded as the Release below, so the fields read
  // are the ones signed.
  if (!verified(public_key, envelope.Payload, signature)) {
    return refuse(Input::Signature,
                  "the signature does not verify with this public key: the manifest was signed "
                  "with another key, or changed after it was signed",
                  true);
  }

  // Only now is the payload trusted enough to be looked at.
  Release release;
  if (Error e = decode(envelope.Payload, &release)) return refuse(Input::Payload, *e);
  auto it = release.Files.find(std::string(platform));
  if (it == release.Files.end()) {
    std::string listed;
    for (const auto& [name, package] : release.Files) listed += (listed.empty() ? "" : ", ") + name;
    return refuse(Input::Manifest,
                  "no archive for platform " + quote(platform) + " (the manifest has " +
                      (listed.empty() ? std::string("none") : listed) + ")",
                  true);
  }
  const Package& package = it->second;

  std::uint64_t count = 0;
  std::string digest;
  if (Error e = sha256(archive, &count, &digest)) return refuse(Input::Archive, *e);
  // The sign is tested before the cast, which would turn a Size of -1 into 18446744073709551615.
  if (package.Size < 0 || count != static_cast<std::uint64_t>(package.Size)) {
    return refuse(Input::Archive,
                  "size mismatch: the archive has " + std::to_string(count) +
                      " bytes, the manifest says " + std::to_string(package.Size),
                  true);
  }
  // Compared byte for byte, so a manifest digest in upper-case hex does not match.
  if (digest != package.SHA256) {
    return refuse(Input::Archive,
                  "digest mismatch: the archive's SHA-256 is " + digest + ", the manifest says " +
                      quote(package.SHA256),
                  true);
  }
  *version = release.Version;
  // *version is set only here, so a refusal leaves the caller's string as it was.
  return std::nullopt;
}

std::string verify(const File& archive, std::string_view manifest, std::string_view platform,
                   std::string_view key) {
  std::string version;
  if (std::optional<Refusal> r = verify(archive, manifest, platform, key, &version)) {
    // An opaque refusal ends at require, before must could show its Reason.
    require(!r->Opaque);
    must(r->Reason);
  }
  return version;
}

}  // namespace vorn
