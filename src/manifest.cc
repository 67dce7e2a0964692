#include "manifest.h"

#include "base64.h"
#include "crypto.h"
#include "fail.h"
#include "json.h"

namespace vorn {

std::string verify(const File& archive, std::string_view manifest, std::string_view platform,
                   std::string_view key) {
  Envelope envelope;
  must(decode(manifest, &envelope));
  std::string der;
  must(unbase64(key, &der));
  Key public_key;
  must(parsekey(der, &public_key));
  std::string signature;
  must(unbase64(envelope.Signature, &signature));
  must(ed25519(public_key));
  require(verified(public_key, envelope.Payload, signature));

  // Only now is the payload trusted enough to be looked at.
  Release release;
  must(decode(envelope.Payload, &release));
  auto it = release.Files.find(std::string(platform));
  require(it != release.Files.end());
  const Package& package = it->second;

  std::uint64_t count = 0;
  std::string digest;
  must(sha256(archive, &count, &digest));
  require(package.Size >= 0 && count == static_cast<std::uint64_t>(package.Size));
  require(digest == package.SHA256);
  return release.Version;
}

}  // namespace vorn
