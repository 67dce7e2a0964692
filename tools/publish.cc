#include "publish.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include "blockmap.h"
#include "config.h"
#include "fail.h"
#include "files.h"
#include "json.h"
#include "manifest.h"
#include "paths.h"

namespace vorn {
namespace {

constexpr char kIndexFile[] = "latest.json";
constexpr char kBlockmapSuffix[] = ".blockmap";

constexpr char kPublishHelp[] =
    "usage: vorn-release publish --public-key KEY --feed DIR [--rollout PERCENT]\n"
    "                            MANIFEST [BUNDLE.zip] [--platform P=FILE...]\n"
    "\n"
    "Verifies the signed release MANIFEST and its archives with the installer's own\n"
    "verification against KEY (base64 SubjectPublicKeyInfo), copies them into the feed\n"
    "folder DIR as <version>/manifest.json and <version>/bundle.zip (bundle-P.zip for\n"
    "another platform P), each archive with its block map beside it (bundle.zip.blockmap:\n"
    "the digest of every record, so that a host holding the previous archive fetches only\n"
    "the records that changed), and then points DIR/latest.json at the release.\n"
    "BUNDLE.zip is the darwin-x64 archive; --platform P=FILE, repeatable, gives the\n"
    "archive of P. Every platform the manifest describes needs its archive. A version once\n"
    "published never changes; publishing it again with the same files only rewrites\n"
    "latest.json, which is how a staged rollout is widened. --rollout PERCENT (0 to 100,\n"
    "default 100) offers the release to that share of installations.\n";

// versionok tells whether version can name a folder of the feed and be ordered by the
// host library: dotted numbers, then an optional pre-release of dotted
// alphanumeric identifiers.
bool versionok(std::string_view v) {
  auto ident = [](std::string_view s, bool numeric) {
    if (s.empty() || s.size() > 64) return false;
    for (char c : s) {
      bool digit = c >= '0' && c <= '9';
      bool alnum = digit || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
      if (numeric ? !digit : !alnum) return false;
    }
    return true;
  };
  auto dotted = [&](std::string_view s, bool numeric) {
    for (;;) {
      std::size_t dot = s.find('.');
      if (!ident(s.substr(0, dot), numeric)) return false;
      if (dot == std::string_view::npos) return true;
      s.remove_prefix(dot + 1);
    }
  };
  std::size_t dash = v.find('-');
  if (!dotted(v.substr(0, dash), true)) return false;
  return dash == std::string_view::npos || dotted(v.substr(dash + 1), false);
}

// Temp is a new file beside its final path, renamed into place by commit or removed.
struct Temp {
  std::string Path, Final;
  File F;
  ~Temp() {
    if (!Path.empty()) ::unlink(Path.c_str());
  }
};

Error maketemp(const std::string& final, Temp* t) {
  std::string name = join(parent(final), "." + base(final) + ".XXXXXX");
  std::vector<char> buf(name.begin(), name.end());
  buf.push_back('\0');
  int fd = ::mkstemp(buf.data());
  if (fd < 0) return "mkstemp " + name + ": " + std::strerror(errno);
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  t->Path = buf.data();
  t->Final = final;
  t->F = File(fd, t->Path);
  // Served as is by a web server: readable by all, like the rest of the folder.
  if (::fchmod(fd, 0644) != 0) return "chmod " + t->Path + ": " + std::strerror(errno);
  return none;
}

// commit makes the temp file durable and gives it its final name.
Error commit(Temp* t) {
  if (::fsync(t->F.Fd) != 0) return "fsync " + t->Path + ": " + std::strerror(errno);
  if (Error e = close(&t->F)) return e;
  if (::rename(t->Path.c_str(), t->Final.c_str()) != 0)
    return "rename " + t->Path + " to " + t->Final + ": " + std::strerror(errno);
  t->Path.clear();
  return none;
}

// place writes data at path by way of a temp file.
Error place(const std::string& path, std::string_view data) {
  Temp t;
  if (Error e = maketemp(path, &t)) return e;
  if (Error e = write(t.F, Bytes(reinterpret_cast<const std::uint8_t*>(data.data()), data.size())))
    return e;
  return commit(&t);
}

// verifies runs the installer's verification of the archive at path; "" when it passes.
std::string verifies(const File& f, std::string_view manifest, const std::string& platform,
                     const std::string& key) {
  try {
    verify(f, manifest, platform, key);
    return "";
  } catch (const Panic& p) {
    return p.Message;
  }
}

// copyin copies the archive src to dst, verified again as copied: an archive that
// changed since it was signed never reaches the feed.
Error copyin(const std::string& src, const std::string& dst, std::string_view manifest,
             const std::string& platform, const std::string& key) {
  File in;
  if (Error e = open(src, &in)) return e;
  Temp t;
  if (Error e = maketemp(dst, &t)) return e;
  std::vector<std::uint8_t> buf(1 << 20);
  for (;;) {
    std::size_t got = 0;
    if (Error e = read(in, buf, &got)) return e;
    if (got == 0) break;
    if (Error e = write(t.F, Bytes(buf.data(), got))) return e;
  }
  File copy;
  if (Error e = open(t.Path, &copy)) return e;
  if (std::string why = verifies(copy, manifest, platform, key); !why.empty())
    return src + " changed while it was copied: " + why;
  return commit(&t);
}

}  // namespace

std::string archivename(const std::string& platform) {
  return platform == kPlatform ? std::string(kBundleFile) : "bundle-" + platform + ".zip";
}

Error publish(const Publication& p, std::string* version) {
  if (p.Rollout < 0 || p.Rollout > 100)
    return "rollout " + std::to_string(p.Rollout) + " is not 0 to 100";
  std::string manifest;
  if (Error e = readall(p.Manifest, &manifest)) return e;

  // Everything is checked before the feed is touched.
  std::string signed_version;
  for (const auto& [platform, path] : p.Archives) {
    File f;
    if (Error e = open(path, &f)) return e;
    try {
      signed_version = verify(f, manifest, platform, p.Key);
    } catch (const Panic& e) {
      return p.Manifest + " and " + path + " (" + platform + ") do not verify: " + e.Message;
    }
  }
  Envelope envelope;
  Release release;
  if (Error e = decode(manifest, &envelope)) return p.Manifest + ": " + *e;
  if (Error e = decode(envelope.Payload, &release)) return p.Manifest + ": " + *e;
  for (const auto& [platform, unused] : release.Files)
    if (!p.Archives.contains(platform))
      return p.Manifest + " describes " + platform + " but no archive was given for it";
  if (!versionok(signed_version))
    return "version " + quote(signed_version) +
           " cannot be published: want dotted numbers, optionally followed by -pre.release";
  for (const auto& [platform, unused] : p.Archives) {
    bool ok = !platform.empty() && platform.size() <= 64;
    for (char c : platform)
      ok = ok && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_');
    if (!ok) return "platform " + quote(platform) + " cannot name a file of the feed";
  }

  const std::string dir = join(p.Feed, signed_version);
  if (Error e = mkdirs(dir, 0755)) return e;
  const std::string manifest_path = join(dir, kManifestFile);
  if (exists(manifest_path)) {
    std::string old;
    if (Error e = readall(manifest_path, &old)) return e;
    if (old != manifest)
      return manifest_path + " already holds another manifest of " + signed_version +
             "; a published version never changes: sign and publish a new version";
  }
  for (const auto& [platform, path] : p.Archives) {
    const std::string dst = join(dir, archivename(platform));
    File old;
    if (open(dst, &old) || !verifies(old, manifest, platform, p.Key).empty())
      if (Error e = copyin(path, dst, manifest, platform, p.Key)) return e;
    // The block map is made from the copy in the feed, the bytes clients fetch. It is
    // derived from that archive alone, so one that differs is simply made again.
    std::string map, had;
    if (Error e = blockmap(dst, &map))
      return *e + " (a block map needs an archive made by vorn-release pack)";
    if (readall(dst + kBlockmapSuffix, &had) || had != map)
      if (Error e = place(dst + kBlockmapSuffix, map)) return e;
  }
  // The manifest after its archives: a client that finds it finds them too.
  if (!exists(manifest_path))
    if (Error e = place(manifest_path, manifest)) return e;
  const std::string index =
      "{\"Version\":" + quote(signed_version) + ",\"Rollout\":" + std::to_string(p.Rollout) + "}\n";
  if (Error e = place(join(p.Feed, kIndexFile), index)) return e;
  *version = signed_version;
  return none;
}

int publishmain(int argc, char** argv) {
  auto usage = [](const std::string& why) {
    std::fprintf(stderr, "vorn-release publish: %s\n", why.c_str());
    std::string_view h = kPublishHelp;
    std::fprintf(stderr, "%.*s", static_cast<int>(h.find("\n\n") + 1), h.data());
    std::fputs("Run 'vorn-release publish --help' for more.\n", stderr);
    return 2;
  };
  Publication p;
  std::vector<std::string> positional;
  std::string rollout;
  bool have_key = false, have_feed = false, have_rollout = false;
  for (int i = 2; i < argc; i++) {
    std::string_view a = argv[i];
    if (a == "-h" || a == "--help") return std::fputs(kPublishHelp, stdout), 0;
    if (!a.starts_with("--") || a == "--") {
      positional.emplace_back(a);
      continue;
    }
    std::string name(a), value;
    if (std::size_t eq = a.find('='); eq != std::string_view::npos) {
      name = a.substr(0, eq);
      value = a.substr(eq + 1);
    } else if (name == "--public-key" || name == "--feed" || name == "--rollout" ||
               name == "--platform") {
      if (i + 1 >= argc) return usage("option " + name + " needs a value");
      value = argv[++i];
    }
    bool* seen = name == "--public-key" ? &have_key
                 : name == "--feed"     ? &have_feed
                 : name == "--rollout"  ? &have_rollout
                                        : nullptr;
    if (seen) {
      if (*seen) return usage("option " + name + " given more than once");
      *seen = true;
      (name == "--public-key" ? p.Key : name == "--feed" ? p.Feed : rollout) = value;
    } else if (name == "--platform") {
      std::size_t eq = value.find('=');
      if (eq == std::string::npos || eq == 0 || eq + 1 == value.size())
        return usage("--platform " + value + ": want P=FILE");
      if (!p.Archives.emplace(value.substr(0, eq), value.substr(eq + 1)).second)
        return usage("platform " + value.substr(0, eq) + " given twice");
    } else {
      return usage("unknown option " + name);
    }
  }
  if (!have_key) return usage("missing --public-key KEY");
  if (!have_feed || p.Feed.empty()) return usage("missing --feed DIR");
  if (positional.empty() || positional.size() > 2) return usage("needs MANIFEST and BUNDLE.zip");
  p.Manifest = positional[0];
  if (positional.size() == 2 && !p.Archives.emplace(kPlatform, positional[1]).second)
    return usage(std::string("platform ") + kPlatform + " given twice");
  if (p.Archives.empty()) return usage("no archive to publish");
  if (have_rollout) {
    int n = -1;
    if (rollout.empty() || rollout.size() > 3 ||
        rollout.find_first_not_of("0123456789") != std::string::npos ||
        (n = std::stoi(rollout)) > 100)
      return usage("--rollout " + rollout + ": want a whole percentage from 0 to 100");
    p.Rollout = n;
  }
  std::string version;
  if (Error e = publish(p, &version)) {
    std::fprintf(stderr, "vorn-release publish: %s\n", e->c_str());
    return 1;
  }
  std::fprintf(stderr,
               "vorn-release publish: %s published to %s, offered to %d%% of installations\n",
               version.c_str(), p.Feed.c_str(), p.Rollout);
  return 0;
}

}  // namespace vorn
