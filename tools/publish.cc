#include "publish.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include "base64.h"
#include "blockmap.h"
#include "check.h"
#include "config.h"
#include "files.h"
#include "json.h"
#include "manifest.h"
#include "paths.h"
#include "platform.h"

namespace vorn {
namespace {

constexpr char kIndexFile[] = "latest.json";
constexpr char kBlockmapSuffix[] = ".blockmap";

// place writes data at path by way of a temp file.
Error place(const std::string& path, std::string_view data) {
  Temp t;
  // Served as is by a web server: readable by all, like the rest of the folder.
  if (Error e = maketemp(path, 0644, &t)) return e;
  if (Error e = write(t.F, Bytes(reinterpret_cast<const std::uint8_t*>(data.data()), data.size())))
    return e;
  return commit(&t);
}

// verifies runs the installer's verification of the archive f; "" when it passes, else
// the reason.
std::string verifies(const File& f, std::string_view manifest, const std::string& platform,
                     const std::string& key, std::string* version = nullptr) {
  std::string signed_version;
  if (std::optional<Refusal> r = verify(f, manifest, platform, key, &signed_version))
    return r->Reason;
  if (version) *version = std::move(signed_version);
  return "";
}

// copyin copies the verified private copy in of an archive to dst in the feed.
Error copyin(const File& in, const std::string& dst) {
  Temp t;
  if (Error e = maketemp(dst, 0644, &t)) return e;
  if (Error e = copyall(in, t.F)) return e;
  return commit(&t);
}

// order compares two versions of versionok's grammar by semantic-version precedence:
// negative, zero or positive as a is older than, equal to or newer than b.
int order(std::string_view a, std::string_view b) {
  auto split = [](std::string_view v, std::vector<std::string_view>* core,
                  std::vector<std::string_view>* pre) {
    const std::size_t dash = v.find('-');
    auto dotted = [](std::string_view s, std::vector<std::string_view>* out) {
      for (std::size_t at = 0; at <= s.size();) {
        const std::size_t dot = std::min(s.find('.', at), s.size());
        out->push_back(s.substr(at, dot - at));
        at = dot + 1;
      }
    };
    dotted(v.substr(0, dash), core);
    if (dash != std::string_view::npos) dotted(v.substr(dash + 1), pre);
  };
  auto numeric = [](std::string_view s) { return s.find_first_not_of("0123456789") == s.npos; };
  // Numbers of any length, by value: no leading zeros count, then length, then digits.
  auto number = [](std::string_view x, std::string_view y) {
    x.remove_prefix(std::min(x.find_first_not_of('0'), x.size()));
    y.remove_prefix(std::min(y.find_first_not_of('0'), y.size()));
    if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
    return x.compare(y) < 0 ? -1 : x.compare(y) > 0 ? 1 : 0;
  };
  std::vector<std::string_view> ac, ap, bc, bp;
  split(a, &ac, &ap);
  split(b, &bc, &bp);
  for (std::size_t i = 0; i < std::max(ac.size(), bc.size()); i++) {
    const int c = number(i < ac.size() ? ac[i] : "0", i < bc.size() ? bc[i] : "0");
    if (c != 0) return c;
  }
  if (ap.empty() || bp.empty()) return ap.empty() == bp.empty() ? 0 : ap.empty() ? 1 : -1;
  for (std::size_t i = 0; i < std::min(ap.size(), bp.size()); i++) {
    const bool an = numeric(ap[i]), bn = numeric(bp[i]);
    const int c = an && bn   ? number(ap[i], bp[i])
                  : an != bn ? (an ? -1 : 1)
                             : (ap[i] < bp[i]   ? -1
                                : ap[i] > bp[i] ? 1
                                                : 0);
    if (c != 0) return c;
  }
  return ap.size() == bp.size() ? 0 : ap.size() < bp.size() ? -1 : 1;
}

// feedfolder tells whether p.Feed may be published into: a feed (it has latest.json),
// or, with p.NewFeed, a folder not there yet or holding nothing but version folders (a
// first publish cut short). A folder holding a manifest.json is a version's, never a feed.
Error feedfolder(const Publication& p) {
  const std::string index_path = join(p.Feed, kIndexFile);
  if (exists(join(p.Feed, kManifestFile)))
    return p.Feed + " holds a " + kManifestFile +
           ": it is a version's folder, not a feed; --feed names the folder that holds " +
           kIndexFile;
  if (exists(index_path)) return none;
  if (!p.NewFeed)
    return p.Feed + " is not a feed (it has no " + kIndexFile +
           "); check --feed, or pass --new-feed to start a feed there";
  DIR* d = ::opendir(p.Feed.c_str());
  if (!d) {
    if (errno == ENOENT) return none;
    return oserror("open", p.Feed, errno);
  }
  std::string other;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == ".." || semver(name)) continue;
    other = name;
    break;
  }
  ::closedir(d);
  if (!other.empty())
    return p.Feed + " holds " + quote(other) +
           " and is not a feed; --new-feed starts a feed in a new or empty folder";
  return none;
}

// hold takes the lock of the feed folder into *out, waiting for another publish that
// holds it up to p.Wait seconds.
Error hold(const Publication& p, File* out) {
  constexpr int kPollMs = 100;
  for (int waited = 0;; waited += kPollMs) {
    bool held = false;
    if (Error e = lock(p.Feed, out, &held)) return e;
    if (held) return none;
    if (waited >= p.Wait * 1000)
      return "another publish into " + p.Feed + " holds the feed's lock" +
             (p.Wait > 0 ? " (waited " + std::to_string(p.Wait) + " s)" : std::string()) +
             "; nothing was written: publish again once it has ended";
    if (waited == 0 && p.Waiting) p.Waiting(p.Feed);
    ::usleep(kPollMs * 1000);
  }
}

// systemorder compares two macOS versions ("12.0", "10.15.7") part by part: negative,
// zero or positive as a is older than, the same as or newer than b.
int systemorder(std::string_view a, std::string_view b) {
  auto part = [](std::string_view* s) {
    std::int64_t n = 0;
    while (!s->empty() && s->front() >= '0' && s->front() <= '9' && n < 1000000) {
      n = n * 10 + (s->front() - '0');
      s->remove_prefix(1);
    }
    if (!s->empty() && s->front() == '.') s->remove_prefix(1);
    return n;
  };
  for (int i = 0; i < 3; i++) {
    const std::int64_t x = part(&a), y = part(&b);
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

// minimumof reads the minimum macOS of version v (empty: any) from its manifest in the
// feed; false when the feed no longer holds it.
bool minimumof(const std::string& feed, const std::string& v, std::string* minimum) {
  std::string text;
  Envelope e;
  Details d;
  if (!semver(v) || readall(join(join(feed, v), kManifestFile), &text) || decode(text, &e) ||
      decode(e.Payload, &d))
    return false;
  *minimum = d.MinimumSystemVersion;
  return true;
}

// frontier keeps, of candidates (version -> what it is offered as), newest first, each
// release that runs on older systems than floor and than every newer one kept: the
// newest release for each older minimum system.
std::map<std::string, Offer> frontier(std::vector<std::pair<std::string, Offer>> candidates,
                                      std::string floor) {
  std::map<std::string, Offer> out;
  std::sort(candidates.begin(), candidates.end(),
            [](const auto& a, const auto& b) { return order(a.first, b.first) > 0; });
  for (const auto& [v, o] : candidates) {
    if (floor.empty()) break;  // a kept release runs on every system
    if (!o.MinimumSystemVersion.empty() && systemorder(o.MinimumSystemVersion, floor) >= 0)
      continue;
    out[v] = o;
    floor = o.MinimumSystemVersion;
  }
  return out;
}

// offered gives what index offers older systems that the feed still holds, older than
// version, as candidates for frontier: a release the index no longer offers (one pulled)
// never comes back.
std::vector<std::pair<std::string, Offer>> offered(const std::string& feed, const Index& index,
                                                   const std::string& version) {
  std::map<std::string, std::int64_t> rollouts;  // version -> rollout
  if (!index.Version.empty()) rollouts[index.Version] = index.Rollout;
  for (const auto& [v, o] : index.Older) rollouts.emplace(v, o.Rollout);
  std::vector<std::pair<std::string, Offer>> out;
  for (const auto& [v, rollout] : rollouts) {
    std::string minimum;
    if (rollout < 0 || rollout > 100 || !minimumof(feed, v, &minimum)) continue;
    if (order(v, version) < 0) out.push_back({v, Offer{rollout, minimum}});
  }
  return out;
}

}  // namespace

int versionorder(std::string_view a, std::string_view b) { return order(a, b); }

std::string utc(std::int64_t t) {
  const std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

bool semver(std::string_view v) {
  if (v.empty() || v.size() > 256) return false;
  // ident checks one identifier: digits alone (a number: no leading zero), or, where
  // allowed, letters, digits and hyphens.
  auto ident = [](std::string_view s, bool words) {
    if (s.empty()) return false;
    bool digits = true;
    for (char c : s) {
      const bool digit = c >= '0' && c <= '9';
      if (!digit && !(words && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-')))
        return false;
      digits = digits && digit;
    }
    return !digits || s.size() == 1 || s[0] != '0';
  };
  auto dotted = [&](std::string_view s, bool words, std::size_t* count) {
    for (*count = 1;; ++*count) {
      const std::size_t dot = s.find('.');
      if (!ident(s.substr(0, dot), words)) return false;
      if (dot == std::string_view::npos) return true;
      s.remove_prefix(dot + 1);
    }
  };
  const std::size_t dash = v.find('-');
  std::size_t n = 0;
  if (!dotted(v.substr(0, dash), false, &n) || n != 3) return false;
  return dash == std::string_view::npos || dotted(v.substr(dash + 1), true, &n);
}

std::string archivename(const std::string& platform) {
  return platform == kIntelPlatform ? std::string(kBundleFile) : "bundle-" + platform + ".zip";
}

Error publish(const Publication& p, Published* result) {
  if (p.Rollout && (*p.Rollout < 0 || *p.Rollout > 100))
    return "rollout " + std::to_string(*p.Rollout) + " is not 0 to 100";
  // A mistyped --feed must not make a folder anywhere: its parent must be there.
  struct stat st;
  const std::string above = parent(p.Feed);
  if (::stat(above.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return "the feed folder's parent " + above + " is not a folder; check --feed " + p.Feed;
  std::string manifest;
  if (Error e = readall(p.Manifest, &manifest)) return e;

  // Everything is checked before the feed is touched, on private copies of the
  // archives: the bytes verified and mapped are the bytes published.
  const std::string scratch = tempdir();
  std::string signed_version;
  std::map<std::string, File> copies;
  std::map<std::string, std::string> maps;
  for (const auto& [platform, path] : p.Archives) {
    File& f = copies[platform];
    if (Error e = open(path, &f)) return e;
    if (Error e = privatecopy(scratch, &f)) return e;
    if (std::string why = verifies(f, manifest, platform, p.Key, &signed_version); !why.empty())
      return p.Manifest + " and " + path + " (" + platform + ") do not verify: " + why;
    // The block map is part of the release: an archive that cannot have one (not made
    // by vorn-release pack) is refused before anything is written.
    if (Error e = blockmap(f, &maps[platform]))
      return *e + " (a block map needs an archive made by vorn-release pack)";
  }
  Envelope envelope;
  Release release;
  if (Error e = decode(manifest, &envelope)) return p.Manifest + ": " + *e;
  if (Error e = decode(envelope.Payload, &release)) return p.Manifest + ": " + *e;
  for (const auto& [platform, unused] : release.Files)
    if (!p.Archives.contains(platform))
      return p.Manifest + " describes " + platform + " but no archive was given for it";
  if (!semver(signed_version))
    return "version " + quote(signed_version) +
           " cannot be published: want MAJOR.MINOR.PATCH, optionally followed by -PRERELEASE";
  for (const auto& [platform, unused] : p.Archives) {
    bool ok = !platform.empty() && platform.size() <= 64;
    for (char c : platform)
      ok = ok && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_');
    if (!ok) return "platform " + quote(platform) + " cannot name a file of the feed";
    // An index must not point at a release that no installer can take.
    std::vector<Record> slices;
    bool ships = false;
    if (Error e = shipped(copies[platform], &slices, &ships)) return e;
    if (!selectable(platform, slices))
      return p.Archives.at(platform) + ": " + unselectable(platform);
  }

  // The feed folder: an existing feed, or a new one only when asked for, so that a
  // mistyped --feed cannot start a feed anywhere. A version's folder is never a feed.
  const std::string index_path = join(p.Feed, kIndexFile);
  if (Error e = feedfolder(p)) return e;
  if (p.NewFeed) {
    if (::mkdir(p.Feed.c_str(), 0755) == 0) {
      if (Error e = flushdir(above)) return e;
    } else if (errno != EEXIST) {
      return oserror("mkdir", p.Feed, errno);
    }
  }
  // One publish at a time: everything read from the feed from here on stays true until
  // the index is written, whatever another pipeline publishes into it meanwhile.
  File held;
  if (Error e = hold(p, &held)) return e;
  if (Error e = feedfolder(p)) return e;

  // What the feed offers now decides the rollout kept and whether this moves it back.
  Index current;
  bool has_current = false;
  if (exists(index_path)) {
    std::string text;
    if (Error e = readall(index_path, &text)) return e;
    if (Error e = decode(text, &current)) return index_path + ": " + *e;
    has_current = true;
  }
  Details details;
  if (Error e = decode(envelope.Payload, &details)) return p.Manifest + ": " + *e;
  const std::string& minimum = details.MinimumSystemVersion;
  // A release older than the newest and for older systems than it (the older line's fix)
  // moves no installation the newest serves back: it joins what the index offers older
  // systems, and the newest stays.
  const bool behind =
      has_current && semver(current.Version) && order(signed_version, current.Version) < 0;
  std::string newest_minimum;
  const bool older_line =
      behind && !p.Pull && minimumof(p.Feed, current.Version, &newest_minimum) &&
      !newest_minimum.empty() && (minimum.empty() || systemorder(minimum, newest_minimum) < 0);
  if (behind && !p.Pull && !older_line)
    return index_path + " offers " + current.Version + ", newer than " + signed_version +
           "; pointing it back moves every installation's offer back: pass --pull to pull " +
           current.Version;
  if (has_current && !current.Signature.empty() && !p.Signer && !p.Unsigned)
    return index_path +
           " is signed: an app that takes a signed index refuses an unsigned one and would "
           "stop updating. Pass --key and --expires to sign it again, or --unsigned-index to "
           "take the feed back to an unsigned index";
  int rollout = 100;
  const auto kept_older = current.Older.find(signed_version);
  if (p.Rollout) {
    rollout = *p.Rollout;
  } else if (has_current && current.Version == signed_version && current.Rollout >= 0 &&
             current.Rollout <= 100) {
    rollout = static_cast<int>(current.Rollout);  // a retried publish widens nothing
  } else if (older_line && kept_older != current.Older.end() && kept_older->second.Rollout >= 0 &&
             kept_older->second.Rollout <= 100) {
    rollout = static_cast<int>(kept_older->second.Rollout);
  }

  // What the index will offer: the newest release, and beside it the newest release for
  // each older minimum system.
  Published out;
  out.Version = signed_version;
  out.Offered = rollout;
  out.Newest = signed_version;
  int newest_rollout = rollout;
  std::string newest_min = minimum;
  if (older_line) {
    std::vector<std::pair<std::string, Offer>> candidates;
    for (auto& c : offered(p.Feed, current, current.Version))
      if (c.first != signed_version) candidates.push_back(std::move(c));
    candidates.push_back({signed_version, Offer{rollout, minimum}});
    out.Older = frontier(std::move(candidates), newest_minimum);
    if (!out.Older.contains(signed_version))
      return index_path + " already offers a release newer than " + signed_version +
             " to the systems it runs on; a release for older systems is not moved back";
    out.Newest = current.Version;
    newest_rollout = static_cast<int>(std::clamp<std::int64_t>(current.Rollout, 0, 100));
    newest_min = newest_minimum;
  } else if (!minimum.empty() && has_current) {
    out.Older = frontier(offered(p.Feed, current, signed_version), minimum);
  }

  const std::string dir = join(p.Feed, signed_version);
  const std::string manifest_path = join(dir, kManifestFile);
  if (exists(manifest_path)) {
    std::string old;
    if (Error e = readall(manifest_path, &old)) return e;
    if (old != manifest)
      return manifest_path + " already holds another manifest of " + signed_version +
             "; a published version never changes: sign and publish a new version";
  }

  // Now the feed: folders made durable in their parents, the archives and their maps,
  // the manifest after them (a client that finds it finds them too), the index last.
  if (::mkdir(dir.c_str(), 0755) == 0) {
    if (Error e = flushdir(p.Feed)) return e;
  } else if (errno != EEXIST) {
    return oserror("mkdir", dir, errno);
  }
  for (const auto& [platform, path] : p.Archives) {
    const std::string dst = join(dir, archivename(platform));
    File old;
    if (open(dst, &old) || !verifies(old, manifest, platform, p.Key).empty())
      if (Error e = copyin(copies[platform], dst)) return e;
    std::string had;
    if (readall(dst + kBlockmapSuffix, &had) || had != maps[platform])
      if (Error e = place(dst + kBlockmapSuffix, maps[platform])) return e;
  }
  if (!exists(manifest_path))
    if (Error e = place(manifest_path, manifest)) return e;
  // What the index offers, the same beside the envelope and inside it.
  const std::map<std::string, Offer>& older = out.Older;
  std::string offers =
      "\"Version\":" + quote(out.Newest) + ",\"Rollout\":" + std::to_string(newest_rollout);
  if (!newest_min.empty()) offers += ",\"MinimumSystemVersion\":" + quote(newest_min);
  if (!older.empty()) {
    offers += ",\"Older\":{";
    // Newest first, as a host tries them.
    std::vector<std::string> versions;
    for (const auto& [v, unused] : older) versions.push_back(v);
    std::sort(versions.begin(), versions.end(),
              [](const std::string& a, const std::string& b) { return order(a, b) > 0; });
    for (const std::string& v : versions) {
      const Offer& o = older.at(v);
      if (v != versions.front()) offers += ",";
      offers += quote(v) + ":{\"Rollout\":" + std::to_string(o.Rollout);
      if (!o.MinimumSystemVersion.empty())
        offers += ",\"MinimumSystemVersion\":" + quote(o.MinimumSystemVersion);
      offers += "}";
    }
    offers += "}";
  }
  std::string index = "{" + offers;
  if (p.Signer) {
    std::string payload = "{" + offers;
    if (!details.Channel.empty()) payload += ",\"Channel\":" + quote(details.Channel);
    // The serial grows with each publish, whatever the clocks of two machines say.
    std::int64_t serial = p.Now;
    if (Index before;
        !current.Payload.empty() && !decode(current.Payload, &before) && before.Serial >= serial) {
      if (before.Serial == INT64_MAX) return index_path + ": its Serial cannot grow";
      serial = before.Serial + 1;
    }
    payload += ",\"Serial\":" + std::to_string(serial);
    payload += ",\"Expires\":" + quote(utc(p.Expires)) + "}";
    std::string signature;
    if (Error e = sign(*p.Signer, payload, &signature)) return e;
    index += ",\"Payload\":" + quote(payload) + ",\"Signature\":" + quote(base64(signature));
  }
  index += "}\n";
  if (Error e = place(index_path, index)) return e;
  *result = std::move(out);
  return none;
}

}  // namespace vorn
