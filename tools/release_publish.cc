// vorn-release publish: a signed release put into an update feed folder.
#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>

#include "cli.h"
#include "publish.h"

namespace vorn {
namespace {

constexpr char kPublishHelp[] =
    "usage: vorn-release publish --public-key KEY --feed DIR [--rollout PERCENT] [--pull]\n"
    "                            MANIFEST [BUNDLE.zip] [--platform P=FILE...]\n"
    "\n"
    "Verifies the signed release MANIFEST and its archives with the installer's own\n"
    "verification against KEY (as for verify: the key text, a file holding it, or a PEM\n"
    "public key), copies them into the feed folder DIR as <version>/manifest.json and\n"
    "<version>/bundle.zip (bundle-P.zip for another platform P), each archive with its\n"
    "block map beside it (bundle.zip.blockmap: the digest of every record, so that a host\n"
    "holding the previous archive fetches only the records that changed), and then points\n"
    "DIR/latest.json at the release. BUNDLE.zip is the darwin-x64 archive; --platform\n"
    "P=FILE, repeatable, gives the archive of P. Every platform the manifest describes\n"
    "needs its archive. A version once published never changes; publishing it again with\n"
    "the same files only rewrites latest.json, which is how a staged rollout is widened.\n"
    "--rollout PERCENT (0 to 100) offers the release to that share of installations;\n"
    "without it, a release published again keeps the share it has, and a new one is\n"
    "offered to all. Everything is verified, and the block maps made, before anything is\n"
    "written. DIR's parent must exist. Pointing latest.json at a version older than the\n"
    "one it names is refused unless --pull says that this pulls a bad release (publish\n"
    "the previous release again with --pull).\n";
}  // namespace

int publishmain(int argc, char** argv) {
  Args a;
  std::string why;
  if (!parse(argc, argv, {"--public-key", "--feed", "--rollout", "--platform"}, {"--pull"}, &a,
             &why))
    return usage("publish", why, kPublishHelp);
  if (a.Help) return std::fputs(kPublishHelp, stdout), 0;
  std::optional<std::string> key, feed, rollout;
  if (!one(a, "--public-key", &key, &why) || !one(a, "--feed", &feed, &why) ||
      !one(a, "--rollout", &rollout, &why))
    return usage("publish", why, kPublishHelp);
  if (!key) return usage("publish", "missing --public-key KEY", kPublishHelp);
  if (!feed || feed->empty()) return usage("publish", "missing --feed DIR", kPublishHelp);
  if (a.Positional.empty() || a.Positional.size() > 2)
    return usage("publish", "needs MANIFEST and BUNDLE.zip", kPublishHelp);
  if (std::find(a.Positional.begin(), a.Positional.end(), "-") != a.Positional.end())
    return usage("publish", "copies files by name; - cannot be published", kPublishHelp);

  Publication p;
  p.Feed = *feed;
  p.Pull = a.Flags.contains("--pull");
  p.Manifest = a.Positional[0];
  if (!platforms(a, &p.Archives, nullptr, &why)) return usage("publish", why, kPublishHelp);
  if (a.Positional.size() == 2 && !p.Archives.emplace(kIntelPlatform, a.Positional[1]).second)
    return usage("publish", std::string("platform ") + kIntelPlatform + " given twice",
                 kPublishHelp);
  if (p.Archives.empty()) return usage("publish", "no archive to publish", kPublishHelp);
  if (rollout) {
    const std::string& r = *rollout;
    if (r.empty() || r.size() > 3 || r.find_first_not_of("0123456789") != std::string::npos ||
        std::stoi(r) > 100)
      return usage("publish", "--rollout " + r + ": want a whole percentage from 0 to 100",
                   kPublishHelp);
    p.Rollout = std::stoi(r);
  }
  if (Error e = publickey(*key, &p.Key)) return failed("publish", *e);
  std::string version;
  int offered = 0;
  if (Error e = publish(p, &version, &offered)) return failed("publish", *e);
  std::fprintf(stderr,
               "vorn-release publish: %s published to %s, offered to %d%% of installations\n",
               version.c_str(), p.Feed.c_str(), offered);
  return 0;
}
}  // namespace vorn
