#include "rules.h"

#include <algorithm>
#include <set>

#include "config.h"
#include "json.h"
#include "paths.h"
#include "zipformat.h"

namespace vorn {
namespace {

constexpr int kMaxHops = 32;  // links one resolution may pass: macOS's MAXSYMLINKS

using namespace zipformat;

// The ways a walk through the pending links can go wrong, as said of the link walked.
constexpr char kLeaves[] = "leads out of the bundle through other links";
constexpr char kTooMany[] = "passes more than 32 links, which macOS will not follow";
constexpr char kCase[] =
    "passes a name that differs from a link only in letter case, which a volume that ignores "
    "case follows";
constexpr char kFolded[] =
    "climbs back from a name with bytes beyond ASCII, which a volume may match to a link";
constexpr char kRooted[] = "reaches a link whose text is absolute";
constexpr char kAtTop[] = "stands for the bundle's own folder or one above it";

// inside tells whether p is root or below it.
bool inside(std::string_view p, std::string_view root) {
  if (!p.starts_with(root)) return false;
  return p.size() == root.size() || p[root.size()] == '/' || root == "/";
}

constexpr char kNoFolder[] = "passes a name that is not a folder";

// Frame is a text still to walk, and whether more of the path follows it (at least a
// separator), so that its last name must be a folder too.
struct Frame {
  std::string_view Text;
  bool More = false;
};

// walk follows text from the directory cur as the system would, through the pending
// links, and gives the place it ends on in *end; or the reason it leaves root or
// cannot be told. hops counts the links passed before. With kind, which tells what a
// place that is no link holds (nothing, when it gives none), a name followed by a
// separator or by ".." must be a folder, as the system requires.
const char* walk(const Links& links, const std::set<std::string>& folded, std::string_view root,
                 std::string cur, std::string_view text, int hops, std::string* end,
                 const KindOf* kind = nullptr) {
  // A rooted text restarts at the root of the volume; only a text's first byte makes
  // it rooted, a doubled separator inside it is one separator.
  if (text.starts_with('/')) return kRooted;
  std::vector<Frame> rest{{text}};  // texts still to walk, the innermost last
  while (!rest.empty()) {
    Frame& f = rest.back();
    if (f.Text.empty()) {
      rest.pop_back();
      continue;
    }
    const std::size_t slash = f.Text.find('/');
    const std::string_view c = f.Text.substr(0, slash);
    f.Text = slash == std::string_view::npos ? std::string_view() : f.Text.substr(slash + 1);
    const bool more = slash != std::string_view::npos || f.More;
    if (c.empty() || c == ".") continue;
    if (c == "..") {
      // ".." goes back lexically only when the name before it was no link. On a
      // volume that ignores case or Unicode normalisation, a name with bytes beyond
      // ASCII may reach a link it does not match byte for byte; we cannot tell.
      if (!ascii(std::string_view(cur).substr(root.size()))) return kFolded;
      cur = parent(cur);
      if (!inside(cur, root)) return kLeaves;
      continue;
    }
    std::string next = cur + "/" + std::string(c);
    auto it = links.find(next);
    if (it == links.end()) {
      // Only the case differs from a link's name: whether the system follows it
      // depends on the volume.
      if (folded.count(fold(next)) != 0) return kCase;
      if (kind && more && (*kind)(next) != Kind::Dir) return kNoFolder;
      cur = std::move(next);
      continue;
    }
    if (++hops > kMaxHops) return kTooMany;
    if (it->second.starts_with('/')) return kRooted;
    rest.push_back({it->second, more});  // walked from cur, the link's own directory
  }
  *end = std::move(cur);
  return nullptr;
}

std::set<std::string> foldall(const Links& links) {
  std::set<std::string> folded;
  for (const auto& [dest, text] : links) folded.insert(fold(dest));
  return folded;
}

// contained judges the link at dest: the reason its resolution leaves root, if it does.
const char* contained(const Links& links, const std::set<std::string>& folded,
                      std::string_view root, const std::string& dest, std::string_view text) {
  // A link at or above root would stand for the application directory itself.
  if (dest == root || !inside(dest, root)) return kAtTop;
  std::string end;
  return walk(links, folded, root, parent(dest), text, 1, &end);  // 1: the link itself
}

// named judges an entry name without its trailing "/".
Verdict named(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return "name " + quote(name) + " holds a NUL byte";
  if (!local(name)) return "name " + quote(name) + " climbs out of the folder it is unpacked into";
  if (name.find('\\') != std::string_view::npos)
    return "name " + quote(name) + " holds a backslash, which the installer refuses";
  if (name.find(':') != std::string_view::npos)
    return "name " + quote(name) + " holds a colon, which the installer refuses";
  if (name.find("../") != std::string_view::npos)
    return "name " + quote(name) + " holds \"../\", which the installer refuses anywhere in a name";
  return none;
}

// relative is dest as a name in the archive.
std::string relative(const Book& b, const std::string& dest) {
  if (dest == b.Dir) return ".";
  return dest.substr(b.Dir == "/" ? 1 : b.Dir.size() + 1);
}

// seen registers one name; its folders were registered before it.
Verdict seen(Names* names, std::string_view name, bool dir) {
  auto [at, fresh] = names->Seen.emplace(fold(name), std::pair(std::string(name), dir));
  const auto& [first, was_dir] = at->second;
  if (fresh || first == name || (dir && was_dir)) return none;
  // Named in byte order, so the reason is the same whichever was met first.
  const std::string_view one = first;
  const std::string_view a = std::min(one, name), b = std::max(one, name);
  if (!names->Told.emplace(a, b).second) return none;
  if (ascii(first) && ascii(name))
    return quote(a) + " and " + quote(b) +
           " differ only in letter case; on a volume that ignores case, as macOS volumes do, "
           "they are one name";
  return quote(a) + " and " + quote(b) +
         " differ only in letter case or Unicode normalisation; on a volume that ignores both, "
         "as macOS volumes do, they are one name";
}

}  // namespace

bool local(std::string_view p) {
  if (p.empty() || p[0] == '/' || p.find('\0') != std::string_view::npos) return false;
  const std::string c = clean(p);
  return c != ".." && !c.starts_with("../");
}

bool fits(std::uint64_t total, std::uint64_t declared) { return declared < kSizeLimit - total; }

Kind kind(const Entry& e) {
  if (e.Name.ends_with('/')) return Kind::Dir;
  if (e.Host == kHostUnix || e.Host == kHostOSX) {
    const std::uint32_t type = (e.Attrs >> 16) & kModeType;
    if (type == kModeDir) return Kind::Dir;
    if (type == kModeLink) return Kind::Link;
  } else if (e.Host == kHostMSDOS || e.Host == kHostNTFS || e.Host == kHostVFAT) {
    if (e.Attrs & kDosDir) return Kind::Dir;
  }
  return Kind::File;
}

mode_t perm(const Entry& e) {
  if (e.Host == kHostUnix || e.Host == kHostOSX) return static_cast<mode_t>((e.Attrs >> 16) & 0777);
  if (e.Host == kHostMSDOS || e.Host == kHostNTFS || e.Host == kHostVFAT) {
    mode_t p = (e.Attrs & kDosDir) ? 0777 : 0666;
    if (e.Attrs & kDosReadOnly) p &= ~mode_t{0222};
    return p;
  }
  return 0;
}

mode_t filemode(mode_t p, std::string_view dest) {
  return (p & 0111) != 0 || dest.ends_with(".exe") ? 0755 : 0644;
}

bool reach(const Links& links, std::string_view root, std::string_view path, const KindOf& kind,
           std::string* out) {
  return !walk(links, foldall(links), root, std::string(root), path, 0, out, &kind);
}

Book book(std::string_view app, std::string_view dir) {
  Book b;
  b.App = app;
  b.Dir = dir;
  return b;
}

bool skipped(const Book& b, const Entry& e) {
  return !(e.Name.size() > b.App.size() && e.Name.starts_with(b.App) &&
           e.Name[b.App.size()] == '/');
}

Verdict admit(Book* b, const Entry& e, Place* out) {
  std::string_view name = e.Name;
  if (name.ends_with('/')) name.remove_suffix(1);
  if (Verdict v = named(name)) return v;
  out->Name = name;
  out->Dest = join(b->Dir, name);
  out->Type = kind(e);
  if (b->Over) return none;  // the archive is refused already, and said why
  if (!fits(b->Total, e.Size)) {
    b->Over = true;
    return "the declared sizes pass the installer's limit of 2 GiB at " + quote(e.Name);
  }
  b->Total += e.Size;
  return none;
}

Verdict pend(Book* b, const Place& p, std::string text) {
  const auto link = [&] { return "link " + quote(p.Name) + " -> " + quote(text); };
  if (text.empty()) return link() + " is empty";
  if (text.find('\0') != std::string::npos) return link() + " holds a NUL byte";
  if (text.starts_with('/'))
    return link() + " is absolute; the installer accepts only relative links";
  if (!local(text))
    return link() +
           " climbs above its own directory; the installer accepts only links that stay "
           "below the directory they are in";
  b->Pending[p.Dest] = std::move(text);  // a later link for the same place replaces it
  return none;
}

std::vector<Settled> settle(const Book& b) {
  const std::string root = join(b.Dir, b.App);
  const std::set<std::string> folded = foldall(b.Pending);
  std::vector<Settled> out;
  for (const auto& [dest, text] : b.Pending) {
    if (const char* why = contained(b.Pending, folded, root, dest, text)) {
      const std::string name = relative(b, dest);
      out.push_back({name, "link " + quote(name) + " -> " + quote(text) + " " + why});
    }
  }
  return out;
}

std::string_view rule(std::string_view reason) {
  // Each code stands for one of the fixed texts above (or check's own), matched by the
  // part of the reason that no name or number can hold.
  static constexpr std::pair<std::string_view, std::string_view> kRules[] = {
      {"stands where the installer looks for", "version-spelling"},
      {"are one member to the installer", "version-ambiguous"},
      {"\" holds a NUL byte", "name-nul"},
      {"climbs out of the folder it is unpacked into", "name-climbs"},
      {"holds a backslash", "name-backslash"},
      {"holds a colon", "name-colon"},
      {"which the installer refuses anywhere in a name", "name-dotdot"},
      {"is not valid UTF-8", "name-utf8"},
      {"bytes; a macOS volume holds at most", "name-length"},
      {"differ only in letter case", "name-case"},
      {"the declared sizes pass the installer's limit", "size-limit"},
      {"is absolute; the installer accepts only relative links", "link-absolute"},
      {"climbs above its own directory", "link-climbs"},
      {"\" is empty", "link-empty"},
      {"bytes; macOS takes at most", "link-length"},
      {kLeaves, "link-escapes"},
      {"passes more than 32 links", "link-chain"},
      {kCase, "link-case"},
      {kFolded, "link-unicode"},
      {kRooted, "link-through-absolute"},
      {kAtTop, "link-at-top"},
      {kNoFolder, "link-not-folder"},
      {"an earlier entry already holds this name", "place-taken"},
      {"which an earlier entry made a file", "place-file"},
      {"; macOS cannot launch it, so the trial fails", "executable"},
      {" is missing; the installer requires it", "executable"},
      {"; the installer reads the version from one of them", "version-missing"},
      {"; the installer reads the version from it", "version-directory"},
      {"version mismatch: ", "version-mismatch"},
      {"json: ", "version-json"},
      {"asar", "version-asar"},
      {"not an archive the installer can read", "archive"},
      {"AppleDouble", "appledouble"},
      {"will be installed without execute permission; macOS cannot launch it", "helper-mode"},
      {"Versions/Current is a copied directory", "framework-copied"},
      {"will be skipped", "outside-app"},
  };
  for (const auto& [text, code] : kRules)
    if (reason.find(text) != std::string_view::npos) return code;
  return "other";
}

Verdict distinct(Names* names, std::string_view name, Kind k) {
  const std::string c = clean(name);
  for (std::size_t at = c.find('/'); at != std::string::npos; at = c.find('/', at + 1)) {
    if (Verdict v = seen(names, std::string_view(c).substr(0, at), true)) return v;
  }
  return seen(names, c, k == Kind::Dir);
}

Verdict storable(std::string_view name) {
  if (!utf8(name))
    return "name " + quote(name) + " is not valid UTF-8, which a macOS volume refuses";
  for (std::size_t at = 0; at <= name.size();) {
    const std::size_t slash = std::min(name.find('/', at), name.size());
    if (slash - at > kMaxComponent)
      return "name " + quote(name) + " has a component of " + std::to_string(slash - at) +
             " bytes; a macOS volume holds at most " + std::to_string(kMaxComponent);
    at = slash + 1;
  }
  return none;
}

Verdict linkable(std::string_view name, std::string_view text) {
  if (text.size() <= kMaxLinkTarget) return none;
  return "link " + quote(name) + " has a text of " + std::to_string(text.size()) +
         " bytes; macOS takes at most " + std::to_string(kMaxLinkTarget);
}

Verdict runnable(std::string_view name, bool found, Kind k, mode_t mode) {
  const std::string why =
      "; macOS cannot launch it, so the trial fails and every update rolls back";
  if (!found) return std::string(name) + " is missing; the installer requires it";
  if (k == Kind::Dir) return std::string(name) + " is a directory" + why;
  if ((mode & 0111) == 0)
    return std::string(name) + " will be installed without execute permission" + why;
  return none;
}

std::string unversioned(std::string_view app) {
  const std::string a(app);
  return a + "/" + kVersionFile + " is missing, and so is " + a + "/" + kAsarFile +
         "; the installer reads the version from one of them";
}

Verdict misspelt(std::string_view app, std::string_view path, const Children& children) {
  std::string folder;
  for (std::string_view rest = path; !rest.empty();) {
    const std::size_t slash = std::min(rest.find('/'), rest.size());
    const std::string want(rest.substr(0, slash));
    rest.remove_prefix(std::min(slash + 1, rest.size()));
    const std::string folded = fold(want);
    for (const std::string& name : children(folder)) {
      if (name == want || fold(name) != folded) continue;
      const std::string at = std::string(app) + "/" + (folder.empty() ? "" : folder + "/");
      return quote(at + name) + " stands where the installer looks for " + quote(at + want) +
             ", spelt otherwise: on a volume that ignores letter case and Unicode "
             "normalisation, as macOS volumes do, the app's version is read through it. Spell "
             "it " +
             quote(want);
    }
    folder = folder.empty() ? want : folder + "/" + want;
  }
  return none;
}

Children among(const std::set<std::string>* places, std::string root) {
  return [places, root](const std::string& folder) {
    const std::string prefix = root + "/" + (folder.empty() ? "" : folder + "/");
    std::vector<std::string> names;
    for (auto it = places->lower_bound(prefix); it != places->end() && it->starts_with(prefix);
         ++it) {
      const std::string_view rest = std::string_view(*it).substr(prefix.size());
      if (!rest.empty() && rest.find('/') == rest.npos) names.emplace_back(rest);
    }
    return names;
  };
}

Verdict ambiguous(std::string_view file, std::string_view text) {
  std::vector<std::string> names;
  if (spellings(text, "Version", &names) || names.size() < 2) return none;
  std::string listed;
  for (std::size_t i = 0; i < names.size(); i++)
    listed += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + quote(names[i]);
  return std::string(file) + ": " + listed +
         " are one member to the installer, which reads the last of them, and apart to "
         "Electron, which reads \"version\" alone: keep only \"version\"";
}

Verdict versioned(std::string_view file, std::string_view text, std::string* out) {
  if (Verdict v = ambiguous(file, text)) return v;
  Release release;
  std::string member;
  if (Error e = decode(text, &release, &member)) {
    // npm's own members share names with the installer's record (files, in any letter
    // case, is its map of archives), so say which one to mend.
    std::string fix;
    if (fold(member) == "version") {
      fix = "; the member " + quote(member) + " must be a string";
    } else if (!member.empty()) {
      fix = "; the installer reads the member " + quote(member) +
            " as its own and cannot decode it: remove or rename it";
    }
    return std::string(file) + ": " + *e + fix;
  }
  *out = release.Version;
  return none;
}

}  // namespace vorn
