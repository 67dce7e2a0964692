// The signed release manifest and its verification against the update archive.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "files.h"

namespace vorn {

// Package describes one platform's archive: its exact length and lower-case SHA-256.
struct Package {
  std::int64_t Size = 0;
  std::string SHA256;
};

// Release is the signed description of a release, and the shape of package.json.
struct Release {
  std::string Version;
  std::map<std::string, Package> Files;
};

// Envelope is manifest.json: the release text and its Ed25519 signature in base64.
struct Envelope {
  std::string Payload;
  std::string Signature;
};

// verify checks the manifest's signature with key (base64 SubjectPublicKeyInfo) and
// archive's size and digest for platform, and returns the signed version; any
// failure ends the run.
std::string verify(const File& archive, std::string_view manifest, std::string_view platform,
                   std::string_view key);

}  // namespace vorn
