#include "publish.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "blockmap.h"
#include "config.h"
#include "files.h"
#include "json.h"
#include "manifest.h"
#include "paths.h"

namespace vorn {
namespace {

constexpr char kIndexFile[] = "latest.json";
constexpr char kBlockmapSuffix[] = ".blockmap";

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
  std::string leaf = ".";  // hidden, and beside final so that the rename stays on its volume
  leaf += base(final);
  leaf += ".XXXXXX";
  const std::string name = join(parent(final), leaf);
  std::vector<char> buf(name.begin(), name.end());
  buf.push_back('\0');
  int fd = ::mkstemp(buf.data());
  if (fd < 0) return oserror("mkstemp", name, errno);
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  t->Path = buf.data();
  t->Final = final;
  t->F = File(fd, t->Path);
  // Served as is by a web server: readable by all, like the rest of the folder.
  if (::fchmod(fd, 0644) != 0) return oserror("chmod", t->Path, errno);
  return none;
}

// commit makes the temp file durable and gives it its final name.
Error commit(Temp* t) {
  if (::fsync(t->F.Fd) != 0) return oserror("fsync", t->Path, errno);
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
  return platform == kIntelPlatform ? std::string(kBundleFile) : "bundle-" + platform + ".zip";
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
    if (std::string why = verifies(f, manifest, platform, p.Key, &signed_version); !why.empty())
      return p.Manifest + " and " + path + " (" + platform + ") do not verify: " + why;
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

}  // namespace vorn
