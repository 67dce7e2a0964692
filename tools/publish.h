// publish: a signed release put into a feed folder that any static web server can serve.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "crypto.h"
#include "error.h"
#include "manifest.h"

namespace vorn {

// Publication is one signed release and where it goes.
struct Publication {
  std::string Manifest;                         // path of manifest.json
  std::map<std::string, std::string> Archives;  // platform key -> path of its archive
  std::string Key;                              // base64 SubjectPublicKeyInfo
  std::string Feed;                             // the feed folder
  std::optional<int> Rollout;  // percentage of installations offered it; when not given,
                               // the index's own for the same version, else 100
  bool Pull = false;           // the index may move back to an older version
  bool NewFeed = false;        // the folder may be a new feed (no latest.json yet)
  bool Unsigned = false;       // a signed index may be replaced by an unsigned one
  // How long to wait for another publish into the same feed, in seconds, and what to
  // call once when waiting starts.
  int Wait = 0;
  void (*Waiting)(const std::string& feed) = nullptr;
  // With a signer, latest.json is signed too, valid until Expires (a Unix time): see below.
  const ::vorn::Key* Signer = nullptr;
  std::int64_t Expires = 0;
  std::int64_t Now = 0;  // the time of publishing, a Unix time
};

// Published is what a publish did: the version published and the share of installations
// it is offered to, the newest release the index offers (Version unless the release is
// for older systems alone), and the older releases it offers to the systems the newest
// does not run on (see below).
struct Published {
  std::string Version;
  int Offered = 0;
  std::string Newest;
  std::map<std::string, Offer> Older;
};

// Feed layout, relative to the feed folder:
//   <version>/manifest.json         the signed manifest, byte for byte
//   <version>/bundle.zip            the darwin-x64 archive
//   <version>/bundle-<platform>.zip the archive of any other platform
//   <version>/<archive>.blockmap    each archive's block map (see blockmap.h), unsigned
//   latest.json                     {"Version":"<version>","Rollout":<percent>}
//                                   and, for a release with a minimum macOS, that minimum
//                                   and the older releases for older systems:
//     "MinimumSystemVersion":"14.0","Older":{"2.5.0":{"Rollout":100,
//     "MinimumSystemVersion":"12.0"},"1.9.0":{"Rollout":100}}
//   A host on a system below the newest release's minimum takes the newest of Older whose
//   minimum it meets: publish keeps, of what the index it replaces offers, the newest
//   release for each older minimum, so that an older Mac keeps being updated as far as it
//   can go. Hosts that read Version and Rollout alone see what they always saw.
// Everything under <version>/ is immutable once written; latest.json is the one file
// that changes, and it is replaced last, by a rename, so a client never sees a release
// that is not complete.
//
// A signed latest.json keeps those two members, for the hosts that read them alone, and
// adds the manifest's envelope around what they say, signed by the release key with the
// channel of the release, a serial and when this index stops counting:
//   {"Version":V,"Rollout":N,"Payload":"{\"Version\":V,\"Rollout\":N,\"Channel\":C,
//    \"Serial\":S,\"Expires\":\"2027-01-31T12:00:00Z\"}","Signature":"<base64>"}
// A host that asks for a signed index trusts the payload alone: no one between it and the
// feed can then hold it on an old release past Expires, change the rollout, or serve
// another channel's index. Serial grows with every publish (the time of publishing, or
// one more than the index replaced when that is higher), and a host refuses an index
// older than one it has accepted, so that an index from before a pull cannot be served
// again to undo it.

// kIntelPlatform is the platform of a release's archive when none is named, in sign,
// verify and publish alike, and the one whose archive in a feed is bundle.zip. It does
// not follow the architecture the tool runs on: a feed's layout and a pipeline's
// manifests must not change with the machine that makes them.
inline constexpr char kIntelPlatform[] = "darwin-x64";

// semver tells whether v is a release version as the host library reads it, and so one
// a feed can offer: MAJOR.MINOR.PATCH, each a number without a leading zero, optionally
// followed by -PRERELEASE, dot-separated identifiers of [0-9A-Za-z-] where one of digits
// alone has no leading zero (Semantic Versioning 2.0.0, without build metadata, which a
// feed cannot order). At most 256 bytes.
bool semver(std::string_view v);

// versionorder compares two versions semver accepts by precedence: negative, zero or
// positive as a is older than, the same as or newer than b.
int versionorder(std::string_view a, std::string_view b);

// utc writes the Unix time t as 2027-01-31T12:00:00Z.
std::string utc(std::int64_t t);

// archivename is the feed's file name for the archive of platform.
std::string archivename(const std::string& platform);

// publish verifies the release with the installer's own verification and makes its
// block maps, all before the feed is touched; then, holding the feed folder's lock
// (waiting for it up to p.Wait seconds), checks the feed again and copies the release's
// files into it (refusing to change a version already published there) and points
// latest.json at it, each file and folder made durable. It refuses a folder that is not
// a feed unless p.NewFeed (and then one holding anything else), a version's folder, an
// index that would move back to an older version unless p.Pull, and an unsigned index
// over a signed one unless p.Unsigned. A release older than the newest that runs on
// older systems than it is no move back: it joins the releases for older systems, and
// is refused only when one newer than it is offered to the systems it runs on.
Error publish(const Publication& p, Published* result);

}  // namespace vorn
