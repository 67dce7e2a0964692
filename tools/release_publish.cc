// vorn-release publish: a signed release put into an update feed folder.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base64.h"
#include "cli.h"
#include "publish.h"

namespace vorn {
namespace {

// The command line is turned into one Publication, which publish then carries out; the code here
// reads arguments and keys and reports, but does not touch the feed itself. Usage mistakes in the
// options are found before a key is loaded, and keys are settled before publish is called. What
// comes back in Published decides the messages: where the release landed, what older releases are
// still offered, and how the index was signed.
constexpr char kPublishHelp[] =
    "usage: vorn-release publish --public-key KEY --feed DIR [--new-feed] [--rollout PERCENT]\n"
    "                            [--pull] [--key KEYFILE --expires DURATION | --unsigned-index]\n"
    "                            [--wait SECONDS] MANIFEST [BUNDLE.zip] [--platform P=FILE...]\n"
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
    "written. DIR must be a feed (it holds latest.json); --new-feed starts one in a new or\n"
    "empty folder, whose parent must exist. A version's folder (one holding a\n"
    "manifest.json) is never a feed. Pointing latest.json at a version older than the\n"
    "one it names is refused unless --pull says that this pulls a bad release (publish\n"
    "the previous release again with --pull).\n"
    "\n"
    "For the Macs below a release's minimum macOS, latest.json keeps, beside it, the newest\n"
    "release for each older minimum that the index offered. A release older than the\n"
    "newest, signed for older systems than it (the older line's fix), is no move back: it\n"
    "takes its place among those, and the newest stays.\n"
    "\n"
    "One publish into a feed runs at a time: a second one waits for the first, up to\n"
    "--wait SECONDS (300 unless given; 0 refuses at once), and then checks the feed as it\n"
    "finds it, so that it never changes a version the first published nor moves the\n"
    "index back.\n"
    "\n"
    "--key KEYFILE --expires DURATION signs latest.json too, with the release key, valid\n"
    "for DURATION from now (such as 30d, 12h or 90m; at most 366d): a host set to ask\n"
    "for a signed index refuses one that is unsigned, signed by another key, for another\n"
    "channel, or expired, and one older than an index it has accepted: each signed index\n"
    "carries a Serial that every publish raises. Publish again before it expires (the\n"
    "same release again renews it). With --key, --public-key may be left out. Once the\n"
    "index is signed, publishing it unsigned is refused (every app that takes a signed\n"
    "index would stop updating) unless --unsigned-index says that the feed goes back to\n"
    "an unsigned index.\n";

constexpr int kDefaultWait = 300;  // seconds; a publish copies archives of any size
// One hour, the upper limit for --wait; a larger number is a usage error and is not cut down to
// this.
constexpr int kLongestWait = 3600;

// waiting tells, once, that this publish waits for another one into the same feed.
void waiting(const std::string& feed) {
  // Handed to publish as the callback p.Waiting. It writes to standard error, like the other
  // progress messages here.
  std::fprintf(stderr, "vorn-release publish: waiting for another publish into %s\n", feed.c_str());
}

// duration reads 30d, 12h or 90m into seconds: at most 366 days; 0 when it is none.
std::int64_t duration(const std::string& d) {
  // Two to six characters leave one to five digits before the unit, so stoll below cannot
  // overflow. A first digit from 1 to 9 shuts out signs, leading zeros and a zero duration, which
  // keeps 0 free to mean "no duration".
  if (d.size() < 2 || d.size() > 6 || d[0] < '1' || d[0] > '9') return 0;
  const std::string n = d.substr(0, d.size() - 1);
  // Checked before the conversion, because stoll would stop quietly at the first character that is
  // no digit: 3x0d would be read as 3 days.
  if (n.find_first_not_of("0123456789") != std::string::npos) return 0;
  const std::int64_t v = std::stoll(n);
  const char unit = d.back();
  // 30d gives 30 * 86400 = 2592000. An unknown unit gives 0, the same answer as malformed text.
  // The largest product, 99999 * 86400, fits easily in 64 bits.
  const std::int64_t s = unit == 'd'   ? v * 86400
                         : unit == 'h' ? v * 3600
                         : unit == 'm' ? v * 60
                                       : 0;
  // The limit is 31622400 seconds whatever the unit: 366d and 8784h both pass, 8785h gives 0.
  return s <= 366 * 86400 ? s : 0;
}
}  // namespace

// The order matters in places: --platform archives are read before BUNDLE.zip is added, and the
// time is taken before the expiry is worked out from it.
int publishmain(int argc, char** argv) {
  Args a;
  std::string why;
  if (!parse(argc, argv,
             {"--public-key", "--feed", "--rollout", "--platform", "--key", "--expires", "--wait"},
             {"--pull", "--new-feed", "--unsigned-index"}, &a, &why))
    return usage("publish", why, kPublishHelp);
  if (a.Help) return std::fputs(kPublishHelp, stdout), 0;
  std::optional<std::string> key, feed, rollout, keyfile, expires, wait;
  // The chain stops at the first option that one rejects, so why describes that option.
  if (!one(a, "--public-key", &key, &why) || !one(a, "--feed", &feed, &why) ||
      !one(a, "--rollout", &rollout, &why) || !one(a, "--key", &keyfile, &why) ||
      !one(a, "--expires", &expires, &why) || !one(a, "--wait", &wait, &why))
    return usage("publish", why, kPublishHelp);
  if (keyfile && a.Flags.contains("--unsigned-index"))
    return usage("publish", "--key signs the index, --unsigned-index publishes it unsigned",
                 kPublishHelp);
  // The tests run left to right, so stoi sees only one to four digits and can neither throw nor
  // overflow. 0 and 3600 pass; 3601, -1 and an empty value are refused.
  if (wait && (wait->empty() || wait->size() > 4 ||
               wait->find_first_not_of("0123456789") != std::string::npos ||
               std::stoi(*wait) > kLongestWait))
    return usage(
        "publish",
        "--wait " + *wait + ": want whole seconds from 0 to " + std::to_string(kLongestWait),
        kPublishHelp);
  // Either option is enough, since the public key can be derived from the private one. The later
  // code relies on this: when --key is absent, --public-key is known to be there.
  if (!key && !keyfile) return usage("publish", "missing --public-key KEY", kPublishHelp);
  // Comparing the two has_value results catches either option given alone and lets both or neither
  // pass.
  if (keyfile.has_value() != expires.has_value())
    return usage("publish", "--key and --expires go together: a signed index must expire",
                 kPublishHelp);
  const std::int64_t valid = expires ? duration(*expires) : 0;
  // valid is 0 both when --expires is absent and when it cannot be read, so the option itself has
  // to be tested too.
  if (expires && valid == 0)
    return usage(
        "publish",
        "--expires " + *expires + ": want a duration such as 30d, 12h or 90m, at most 366d",
        kPublishHelp);
  if (!feed || feed->empty()) return usage("publish", "missing --feed DIR", kPublishHelp);
  if (a.Positional.empty() || a.Positional.size() > 2)
    return usage("publish", "needs MANIFEST and BUNDLE.zip", kPublishHelp);
  // Covers the manifest and BUNDLE.zip, the two operands that are not tied to an option.
  if (std::find(a.Positional.begin(), a.Positional.end(), "-") != a.Positional.end())
    return usage("publish", "copies files by name; - cannot be published", kPublishHelp);

  Publication p;
  p.Feed = *feed;
  p.Pull = a.Flags.contains("--pull");
  p.NewFeed = a.Flags.contains("--new-feed");
  p.Unsigned = a.Flags.contains("--unsigned-index");
  // The stoi is safe because the text was checked above. An explicit 0 is kept as 0 and does not
  // fall back to the default.
  p.Wait = wait ? std::stoi(*wait) : kDefaultWait;
  p.Waiting = waiting;
  // The clock is read once, so that the expiry below counts from the same moment that publish is
  // given as now.
  p.Now = static_cast<std::int64_t>(std::time(nullptr));
  p.Manifest = a.Positional[0];
  if (!platforms(a, &p.Archives, nullptr, &why)) return usage("publish", why, kPublishHelp);
  // emplace does not replace an entry that exists. If --platform already named the Intel archive,
  // second is false and the clash is reported instead of one file silently winning. That works
  // only because platforms has filled the map first.
  if (a.Positional.size() == 2 && !p.Archives.emplace(kIntelPlatform, a.Positional[1]).second)
    return usage("publish", std::string("platform ") + kIntelPlatform + " given twice",
                 kPublishHelp);
  // Reached with a lone MANIFEST and no --platform P=FILE; the count of operands above lets that
  // through, since archives may come from --platform alone.
  if (p.Archives.empty()) return usage("publish", "no archive to publish", kPublishHelp);
  if (rollout) {
    const std::string& r = *rollout;
    // At most three digits reach stoi, so it cannot overflow. 0 and 100 pass, 101 and 5% do not.
    if (r.empty() || r.size() > 3 || r.find_first_not_of("0123456789") != std::string::npos ||
        std::stoi(r) > 100)
      return usage("publish", "--rollout " + r + ": want a whole percentage from 0 to 100",
                   kPublishHelp);
    // Set only when --rollout was given. Otherwise the field keeps its initial state, and publish
    // settles the share.
    p.Rollout = std::stoi(r);
  }
  // Declared outside the branch because p.Signer points at it: the key has to live until publish
  // has returned.
  Key signer;
  if (keyfile) {
    if (Error e = loadkey(*keyfile, &signer)) return failed("publish", *e);
    std::string der;
    if (Error e = publicder(signer, &der)) return failed("publish", *e);
    // With both keys given, they must be two halves of one pair. Both are brought to the same
    // base64 text first, so a PEM file and a bare key line can be compared.
    if (key) {
      if (Error e = publickey(*key, &p.Key)) return failed("publish", *e);
      if (p.Key != base64(der))
        return failed("publish", "--key " + *keyfile + " is not the private half of --public-key");
    }
    // When both options were given this stores the same text again; with --key alone it is the
    // only place where the public key is set.
    p.Key = base64(der);
    p.Signer = &signer;
    // Expires and Signer are set together, here only, so an index published without --key gets no
    // expiry from this code.
    p.Expires = p.Now + valid;
  } else if (Error e = publickey(*key, &p.Key)) {
    return failed("publish", *e);
  }
  Published out;
  if (Error e = publish(p, &out)) return failed("publish", *e);
  // The two versions differ when the release took its place among those for older systems and
  // another one stayed the newest. The message then names both, so that nobody takes it for the
  // release offered to all.
  if (out.Newest == out.Version) {
    std::fprintf(stderr,
                 "vorn-release publish: %s published to %s, offered to %d%% of installations\n",
                 out.Version.c_str(), p.Feed.c_str(), out.Offered);
  } else {
    std::fprintf(stderr,
                 "vorn-release publish: %s published to %s for the systems %s does not run on, "
                 "offered to %d%% of their installations\n",
                 out.Version.c_str(), p.Feed.c_str(), out.Newest.c_str(), out.Offered);
  }
  // Copied into a vector so that it can be sorted by version. Plain text order would put 1.10.0
  // before 1.9.0, as the character 1 comes before 9.
  std::vector<std::pair<std::string, Offer>> older(out.Older.begin(), out.Older.end());
  // Greater than zero puts the higher version first, and gives false for equal versions, as
  // std::sort requires of its comparison.
  std::sort(older.begin(), older.end(),
            [](const auto& x, const auto& y) { return versionorder(x.first, y.first) > 0; });
  for (const auto& [v, o] : older) {
    // An empty minimum means that the older release names no lower limit, so it is told as "any
    // macOS" and not as a blank version.
    const std::string systems = o.MinimumSystemVersion.empty()
                                    ? "any macOS"
                                    : "macOS " + o.MinimumSystemVersion + " and later";
    // The cast matters: %d reads an int from the variable arguments, whatever type Rollout has.
    std::fprintf(stderr,
                 "vorn-release publish: latest.json still offers %s to %s below the newest "
                 "release's minimum, to %d%%\n",
                 v.c_str(), systems.c_str(), static_cast<int>(o.Rollout));
  }
  // Signer is set only with --key, so an unsigned index gets no line about a key or an expiry.
  if (p.Signer)
    std::fprintf(stderr,
                 "vorn-release publish: latest.json signed by the release key %s, expires %s\n",
                 p.Key.c_str(), utc(p.Expires).c_str());
  // Success leaves standard output empty: each message above goes to standard error, and the exit
  // status is the answer for scripts.
  return 0;
}
}  // namespace vorn
