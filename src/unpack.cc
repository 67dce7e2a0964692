#include "unpack.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>

#include "fail.h"
#include "paths.h"

namespace vorn {
namespace {

constexpr int kMaxHops = 40;  // links one resolution may pass, like the system's limit

constexpr std::uint8_t kUnix = 3, kOSX = 19, kMSDOS = 0, kNTFS = 11, kVFAT = 14;

// inside tells whether p is root or below it.
bool inside(std::string_view p, std::string_view root) {
  if (!p.starts_with(root)) return false;
  return p.size() == root.size() || p[root.size()] == '/' || root == "/";
}

// contained walks text from the directory of dest as the system would, following
// the pending links, and tells whether it stays inside root all the way.
bool contained(const Links& links, const std::set<std::string>& folded, std::string_view root,
               const std::string& dest, std::string_view text) {
  // A link at or above root would stand for the application directory itself.
  if (dest == root || !inside(dest, root)) return false;
  // A rooted text restarts at the root of the volume; only a text's first byte makes
  // it rooted, a doubled separator inside it is one separator.
  if (text.starts_with('/')) return false;
  std::string cur = parent(dest);
  std::vector<std::string_view> rest{text};  // texts still to walk, the innermost last
  int hops = 1;                              // the link itself, as when the system opens it
  while (!rest.empty()) {
    std::string_view& r = rest.back();
    if (r.empty()) {
      rest.pop_back();
      continue;
    }
    const std::size_t slash = r.find('/');
    const std::string_view c = r.substr(0, slash);
    r = slash == std::string_view::npos ? std::string_view() : r.substr(slash + 1);
    if (c.empty() || c == ".") continue;
    if (c == "..") {
      // ".." goes back lexically only when the name before it was no link. On a
      // volume that ignores case or Unicode normalisation, a name with bytes beyond
      // ASCII may reach a link it does not match byte for byte; we cannot tell.
      if (!ascii(std::string_view(cur).substr(root.size()))) return false;
      cur = parent(cur);
      if (!inside(cur, root)) return false;
      continue;
    }
    std::string next = cur + "/" + std::string(c);
    auto it = links.find(next);
    if (it == links.end()) {
      // Only the case differs from a link's name: whether the system follows it
      // depends on the volume.
      if (folded.count(fold(next)) != 0) return false;
      cur = std::move(next);
      continue;
    }
    if (++hops > kMaxHops || it->second.starts_with('/')) return false;
    rest.push_back(it->second);  // walked from cur, the link's own directory
  }
  return true;
}

// makedirs creates path and its ancestors unless *made, the directory created last,
// is path or below it: nothing in unpack removes a directory, so that one still stands.
void makedirs(const std::string& path, std::string* made) {
  if (made->starts_with(path) && (made->size() == path.size() || (*made)[path.size()] == '/')) {
    return;
  }
  must(mkdirs(path, 0755));
  *made = path;
}

}  // namespace

bool local(std::string_view p) {
  if (p.empty() || p[0] == '/' || p.find('\0') != std::string_view::npos) return false;
  const std::string c = clean(p);
  return c != ".." && !c.starts_with("../");
}

bool safe(std::string_view name) {
  return local(name) && name.find_first_of("\\:") == std::string_view::npos &&
         name.find("../") == std::string_view::npos;
}

bool fits(std::uint64_t total, std::uint64_t declared) { return declared < kSizeLimit - total; }

Kind kind(const Entry& e) {
  if (e.Name.ends_with('/')) return Kind::Dir;
  if (e.Host == kUnix || e.Host == kOSX) {
    const std::uint32_t type = (e.Attrs >> 16) & 0xF000;
    if (type == 0x4000) return Kind::Dir;
    if (type == 0xA000) return Kind::Link;
  } else if (e.Host == kMSDOS || e.Host == kNTFS || e.Host == kVFAT) {
    if (e.Attrs & 0x10) return Kind::Dir;
  }
  return Kind::File;
}

mode_t perm(const Entry& e) {
  if (e.Host == kUnix || e.Host == kOSX) return static_cast<mode_t>((e.Attrs >> 16) & 0777);
  if (e.Host == kMSDOS || e.Host == kNTFS || e.Host == kVFAT) {
    mode_t p = (e.Attrs & 0x10) ? 0777 : 0666;
    if (e.Attrs & 0x01) p &= ~mode_t{0222};  // read-only
    return p;
  }
  return 0;
}

mode_t filemode(mode_t perm, std::string_view dest) {
  return (perm & 0111) != 0 || dest.ends_with(".exe") ? 0755 : 0644;
}

std::vector<std::string> escapes(const Links& links, std::string_view root) {
  std::set<std::string> folded;
  for (const auto& [dest, text] : links) folded.insert(fold(dest));
  std::vector<std::string> bad;
  for (const auto& [dest, text] : links) {
    if (!contained(links, folded, root, dest, text)) bad.push_back(dest);
  }
  return bad;
}

void unpack(const File& archive, const std::string& dir, std::string_view app) {
  std::uint64_t n = 0;
  must(size(archive, &n));
  Zip zip;
  must(open(archive, n, &zip));
  const std::string prefix = std::string(app) + "/";
  std::uint64_t total = 0;
  Links links;
  std::string made;
  // One buffer and one Data serve every entry: the data is inflated straight into
  // the buffer that is written.
  std::vector<std::uint8_t> buf(kChunk);
  Data data;
  Entry e;
  for (;;) {
    bool more = false;
    must(next(&zip, &e, &more));
    if (!more) break;
    if (!e.Name.starts_with(prefix)) continue;
    std::string_view name = e.Name;
    if (name.ends_with('/')) name.remove_suffix(1);
    require(safe(name));
    const std::string dest = join(dir, name);
    require(fits(total, e.Size));
    total += e.Size;
    const Kind k = kind(e);
    if (k == Kind::Dir) {
      makedirs(dest, &made);
      continue;
    }
    makedirs(parent(dest), &made);
    must(open(zip, e, &data));
    if (k == Kind::Link) {
      std::size_t have = 0;
      while (have < kMaxLinkText) {
        std::size_t got = 0;
        must(read(&data, std::span(buf.data() + have, kMaxLinkText - have), &got));
        if (got == 0) break;
        have += got;
      }
      std::string text(reinterpret_cast<const char*>(buf.data()), have);
      require(local(text));
      links[dest] = std::move(text);  // a later link for the same place replaces it
    } else {
      File out;
      must(create(dest, filemode(perm(e), dest), &out));
      Error copy;
      for (;;) {
        std::size_t got = 0;
        copy = read(&data, buf, &got);
        if (copy || got == 0) break;
        copy = write(out, Bytes(buf.data(), got));
        if (copy) break;
      }
      must(close(&out));
      must(copy);
    }
    must(close(&data));
  }
  // Each text is local on its own, yet a chain of them can climb out; check them all
  // before any exists, then create them, when no entry can be written through them.
  // The check holds only if every link can take its place: one whose place a directory
  // already holds would leave the others resolving through that directory instead.
  require(escapes(links, join(dir, app)).empty());
  for (const auto& [dest, text] : links) {
    struct stat st;
    if (::lstat(dest.c_str(), &st) == 0) must("symlink " + dest + ": " + std::strerror(EEXIST));
  }
  // The check held for the links as a set: when one cannot be made, the ones already
  // made go too, rather than stand without it.
  std::vector<std::string> made_links;
  for (const auto& [dest, text] : links) {
    if (Error e = symlink(text, dest)) {
      for (const std::string& m : made_links) ::unlink(m.c_str());
      must(e);
    }
    made_links.push_back(dest);
  }
}

}  // namespace vorn
