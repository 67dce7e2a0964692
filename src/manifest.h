// The signed release manifest and its verification against the update archive.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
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

// Details is what a release says about itself for the app and its users, signed in the
// same payload as the version: the installer never reads it (its decoder skips members
// that name no field of Release), the release tool writes and shows it, and the host
// library decides by it.
struct Details {
  std::string Notes;                 // release notes, UTF-8 text
  std::string MinimumSystemVersion;  // the oldest macOS it runs on, such as "12.0"
  bool Critical = false;             // to be installed without waiting
  std::string Channel;               // the feed it is meant for, such as "stable"
  std::string Released;              // when it was signed, UTC, as 2026-12-31T17:00:00Z
};

// Offer is a release a feed's index offers beside its newest, to the systems the newest
// no longer runs on.
struct Offer {
  std::int64_t Rollout = 100;
  std::string MinimumSystemVersion;
};

// Index is a feed's latest.json: the version offered and to what share of installations,
// the oldest macOS it runs on, the older releases offered to older systems (by version),
// and, when the index is signed, the signed text and its signature. Serial is a member of
// the signed text only.
struct Index {
  std::string Version;
  std::int64_t Rollout = 100;
  std::string MinimumSystemVersion;
  std::map<std::string, Offer> Older;
  std::int64_t Serial = 0;
  std::string Payload;
  std::string Signature;
};

// Envelope is manifest.json: the release text and its Ed25519 signature in base64.
struct Envelope {
  std::string Payload;
  std::string Signature;
};

// Input names what a verification found wrong.
enum class Input { Manifest, PublicKey, Signature, Payload, Archive };

// Refusal says why a release does not verify, and in what. Reason is the decoder's,
// reader's or key check's own text, except for a signature, platform, size or digest
// that does not match (Opaque), of which the installer says only "invalid package".
struct Refusal {
  Input In = Input::Manifest;
  std::string Reason;
  bool Opaque = false;
};

// verify checks the manifest's signature with key (base64 SubjectPublicKeyInfo) and
// archive's size and digest for platform; it gives the signed version in *version, or
// why the release does not verify.
std::optional<Refusal> verify(const File& archive, std::string_view manifest,
                              std::string_view platform, std::string_view key,
                              std::string* version);
// verify is that check as a step of the run: it returns the signed version, and any
// refusal ends the run, an opaque one as "invalid package".
std::string verify(const File& archive, std::string_view manifest, std::string_view platform,
                   std::string_view key);

}  // namespace vorn
