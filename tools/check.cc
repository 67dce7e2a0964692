#include "check.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>

#include "asar.h"
#include "base64.h"
#include "config.h"
#include "crypto.h"
#include "json.h"
#include "manifest.h"
#include "paths.h"
#include "rules.h"
#include "zip.h"
#include "zipformat.h"

namespace vorn {
namespace {

constexpr std::size_t kListed = 10;  // skipped names shown one by one

// Node is what one place in the stage holds once the entries are written, before the
// links are made: a directory (given or made as a parent) or a file.
struct Node {
  Kind Type = Kind::Dir;
  mode_t Mode = 0;  // a file's, as it is created
  Entry Source;     // a file's entry, to read it again
};

// Scan is what the walk over the directory collects besides the report.
struct Scan {
  Book Rules = book(kBundleName, "/");
  std::map<std::string, Node> Stage{{"/", Node{}}};  // the stage directory itself is there
  Names Seen;
  std::size_t Skipped = 0;
  std::set<std::string> Frameworks;  // warned about already
};

// readsome reads at most max bytes of e's data into *out; reading to the end verifies
// the data's length and CRC-32, as extraction does.
Error readsome(const Zip& z, const Entry& e, std::size_t max, Data* d, std::string* out) {
  if (Error err = open(z, e, d)) return err;
  std::string text;
  std::uint8_t buf[64 * 1024];
  while (text.size() < max) {
    std::size_t got = 0;
    std::span<std::uint8_t> to(buf, std::min(sizeof buf, max - text.size()));
    if (Error err = read(d, to, &got)) return err;
    if (got == 0) break;
    text.append(reinterpret_cast<const char*>(buf), got);
  }
  *out = std::move(text);
  return close(d);
}

// asarof reads name out of the entry e, an app.asar, through one pass of its data: the
// ranges the asar reader asks for come in rising order.
Verdict asarof(const Zip& z, const Entry& e, std::string_view name, Data* d, std::string* out) {
  if (Error err = open(z, e, d)) return err;
  std::uint64_t at = 0;  // data bytes read so far
  std::uint8_t buf[64 * 1024];
  const AsarRead read = [&](std::uint64_t off, std::size_t n, std::string* got) -> Error {
    std::string part;
    while (at < off + n) {
      // Bytes before off are passed over; those of the range are kept.
      const std::uint64_t skip = off > at ? off - at : 0;
      const std::size_t want = static_cast<std::size_t>(
          std::min<std::uint64_t>(sizeof buf, skip > 0 ? skip : off + n - at));
      std::size_t len = 0;
      if (Error err = vorn::read(d, std::span(buf, want), &len)) return err;
      if (len == 0) return "asar: shorter than its header says";
      if (skip == 0) part.append(reinterpret_cast<const char*>(buf), len);
      at += len;
    }
    *got = std::move(part);
    return none;
  };
  Verdict v = asarfile(read, e.Size, name, out);
  // The rest of the data is checked with every other entry's.
  (void)close(d);
  return v;
}

std::vector<std::string_view> parts(std::string_view p) {
  std::vector<std::string_view> out;
  for (std::size_t at = 0; at <= p.size();) {
    std::size_t slash = std::min(p.find('/', at), p.size());
    out.push_back(p.substr(at, slash - at));
    at = slash + 1;
  }
  return out;
}

// advise warns about what the installer accepts but breaks the app on macOS.
void advise(const Entry& e, const Place& p, Scan* s, Report* r) {
  const std::string_view name = p.Name;
  const std::string_view last = name.substr(name.rfind('/') + 1);
  if (last.starts_with("._")) {
    add(&r->Warnings, e.Name,
        quote(e.Name) +
            " is an AppleDouble file (extended attributes packed as a file); "
            "pack the bundle without them");
  }
  const std::string macos = std::string(kBundleName) + "/Contents/MacOS/";
  const std::string executable = std::string(kBundleName) + "/" + kExecutable;
  if (p.Type == Kind::File && name.starts_with(macos) && name != executable &&
      (filemode(perm(e), name) & 0111) == 0) {
    add(&r->Warnings, e.Name,
        quote(e.Name) + " will be installed without execute permission; macOS cannot launch it");
  }
  const std::vector<std::string_view> ps = parts(name);
  for (std::size_t i = 0; i + 2 < ps.size(); i++) {
    if (!ps[i].ends_with(".framework") || ps[i + 1] != "Versions" || ps[i + 2] != "Current")
      continue;
    if (p.Type == Kind::Link && i + 3 == ps.size()) continue;
    std::string framework(name.substr(0, ps[i].data() + ps[i].size() - name.data()));
    if (!s->Frameworks.insert(framework).second) continue;
    // pack keeps links as they are: from its archive, the copy was in the tree packed.
    const bool packed = e.Host == zipformat::kHostUnix && e.Made == zipformat::kPackVersion;
    add(&r->Warnings, framework,
        quote(framework) + ": Versions/Current is a copied directory, not a link " +
            (packed
                 ? "(it is one in the tree that was packed); make it a link to the version's "
                   "folder and pack again"
                 : "(the zip tool followed the framework's links); pack with vorn-release pack"));
  }
}

// place judges where the entry at p lands against what the entries before it left in
// the stage, as the file system would: folders are made through, files never replace.
Verdict place(const Place& p, const Entry& e, Scan* s) {
  const std::string& dest = p.Dest;
  const std::string folders = p.Type == Kind::Dir ? dest : parent(dest);
  std::size_t at = 0;
  do {
    at = folders.find('/', at + 1);
    const std::string f = folders.substr(0, at);
    auto [it, fresh] = s->Stage.emplace(f, Node{});
    if (!fresh && it->second.Type != Kind::Dir) {
      return quote(p.Name) + " needs the folder " + quote(f.substr(1)) +
             ", which an earlier entry made a file";
    }
  } while (at != std::string::npos);
  if (p.Type != Kind::File) return none;
  auto [it, fresh] = s->Stage.emplace(dest, Node{Kind::File, filemode(perm(e), dest), e});
  if (!fresh) return quote(p.Name) + ": an earlier entry already holds this name";
  return none;
}

// scan holds every entry of z to the rule book; false when the directory ends early.
bool scan(Zip* z, Scan* s, Report* r) {
  Data data;
  Entry e;
  Place p;
  for (;;) {
    bool more = false;
    if (Error err = next(z, &e, &more)) {
      add(&r->Errors, "", *err);  // the rest of the directory cannot be trusted
      return false;
    }
    if (!more) break;
    if (skipped(s->Rules, e)) {
      if (s->Skipped++ < kListed)
        add(&r->Notes, e.Name,
            quote(e.Name) + " is outside " + kBundleName + "/ and will be skipped");
      continue;
    }
    if (Verdict v = admit(&s->Rules, e, &p)) {
      add(&r->Errors, e.Name, *v);
      continue;
    }
    if (Verdict v = storable(e.Name)) add(&r->Errors, e.Name, *v);
    if (Verdict v = distinct(&s->Seen, p.Name, p.Type)) add(&r->Errors, e.Name, *v);
    if (Verdict v = place(p, e, s)) add(&r->Errors, e.Name, *v);
    advise(e, p, s, r);
    if (p.Type == Kind::Dir) continue;
    // Data is read as extraction reads it: a link's text up to its cut, a file whole.
    std::string text;
    if (p.Type == Kind::File) {
      Error err = open(*z, e, &data);
      std::uint8_t buf[64 * 1024];
      for (std::size_t got = 1; !err && got > 0;) err = read(&data, buf, &got);
      if (!err) err = close(&data);
      if (err) add(&r->Errors, e.Name, *err);
    } else if (Error err = readsome(*z, e, kMaxLinkText, &data, &text)) {
      add(&r->Errors, e.Name, *err);
    } else if (Verdict v = linkable(e.Name, text)) {
      add(&r->Errors, e.Name, *v);
    } else if (Verdict w = pend(&s->Rules, p, std::move(text))) {
      add(&r->Errors, e.Name, *w);
    }
  }
  if (s->Skipped > kListed) {
    add(&r->Notes, "",
        "and " + std::to_string(s->Skipped - kListed) + " more entries outside " + kBundleName +
            "/ will be skipped");
  }
  return true;
}

// found is the node that path, in the app, leads to through the links, if any.
const Node* found(const Scan& s, std::string_view path) {
  std::string at;
  const KindOf kind = [&](const std::string& place) -> std::optional<Kind> {
    auto it = s.Stage.find(place);
    if (it == s.Stage.end()) return std::nullopt;
    return it->second.Type;
  };
  if (!reach(s.Rules.Pending, join("/", kBundleName), path, kind, &at)) return nullptr;
  auto it = s.Stage.find(at);
  return it == s.Stage.end() ? nullptr : &it->second;
}

// versionof checks the text of package.json, the member path shown as file, as the
// installer does after extraction.
void versionof(const std::string& path, const std::string& file, const std::string& text,
               const std::optional<std::string>& want, Report* r) {
  std::string got;
  if (Verdict v = versioned(file, text, &got)) {
    add(&r->Errors, path, *v);
    return;
  }
  r->Version = got;
  if (want && *want != got) {
    add(&r->Errors, path,
        "version mismatch: package.json has " + quote(got) + ", the release is " + quote(*want));
  }
}

}  // namespace

void add(std::vector<Finding>* list, std::string path, std::string text) {
  std::string code(rule(text));
  list->push_back({std::move(code), std::move(path), std::move(text)});
}

Error check(const File& archive, const std::optional<std::string>& version, Report* out) {
  Report r;
  std::uint64_t n = 0;
  if (Error e = size(archive, &n)) return e;
  Zip z;
  if (Error e = open(archive, n, &z)) {
    add(&r.Errors, "", "not an archive the installer can read: " + *e);
    *out = std::move(r);
    return none;
  }
  Scan s;
  if (!scan(&z, &s, &r)) {
    *out = std::move(r);
    return none;
  }
  for (const Settled& v : settle(s.Rules)) add(&r.Errors, v.Name, v.Reason);
  for (const auto& [dest, text] : s.Rules.Pending) {
    if (s.Stage.count(dest) != 0)
      add(&r.Errors, dest.substr(1),
          "link " + quote(dest.substr(1)) + ": an earlier entry already holds this name");
  }

  // What the installer looks for in the unpacked app, found as the system finds it.
  const Node* exe = found(s, kExecutable);
  const std::string exename = std::string(kBundleName) + "/" + kExecutable;
  if (Verdict v = runnable(exename, exe, exe ? exe->Type : Kind::File, exe ? exe->Mode : 0))
    add(&r.Errors, exename, *v);
  const std::string versionname = std::string(kBundleName) + "/" + kVersionFile;
  std::set<std::string> places;
  for (const auto& [place, node] : s.Stage) places.insert(place);
  for (const auto& [place, text] : s.Rules.Pending) places.insert(place);
  const Children children = among(&places, join("/", kBundleName));
  std::set<std::string> told;
  for (const char* path : {kVersionFile, kAsarFile}) {
    if (Verdict v = misspelt(kBundleName, path, children); v && told.insert(*v).second)
      add(&r.Errors, std::string(kBundleName) + "/" + path, *v);
  }
  const Node* pkg = found(s, kVersionFile);
  const Node* asar = pkg ? nullptr : found(s, kAsarFile);
  const std::string asarname = std::string(kBundleName) + "/" + kAsarFile;
  if (!pkg && !asar) {
    add(&r.Errors, versionname, unversioned(kBundleName));
  } else if (!pkg && asar->Type != Kind::File) {
    add(&r.Errors, asarname, asarname + " is a directory; the installer reads the version from it");
  } else if (!pkg) {
    Data data;
    std::string text;
    const std::string inner = base(kVersionFile);
    if (Verdict v = asarof(z, asar->Source, inner, &data, &text)) {
      add(&r.Errors, asarname, asarname + ": " + *v);
    } else {
      versionof(asarname, asarname + " (" + inner + ")", text, version, &r);
    }
  } else if (pkg->Type != Kind::File) {
    add(&r.Errors, versionname,
        versionname + " is a directory; the installer reads the version from it");
  } else {
    Data data;
    std::string text;
    if (Error e = readsome(z, pkg->Source, SIZE_MAX, &data, &text)) {
      add(&r.Errors, versionname, *e);
    } else {
      versionof(versionname, versionname, text, version, &r);
    }
  }
  *out = std::move(r);
  return none;
}

Error carriedkey(std::string_view text) {
  std::string der;
  Key key;
  if (Error e = unbase64(text, &der)) return e;
  if (Error e = parsekey(der, &key)) return e;
  return ed25519(key);
}

std::vector<Record> records(std::string_view bytes) {
  static constexpr std::string_view kMark = "vorn-install build record: ";
  std::vector<Record> out;
  for (std::size_t at = bytes.find(kMark); at != std::string_view::npos;
       at = bytes.find(kMark, at + 1)) {
    const std::size_t end = bytes.find('\0', at);
    std::string_view rec = bytes.substr(at + kMark.size(), end - at - kMark.size());
    if (!rec.starts_with("key=")) continue;  // the mark's own text, as in the release tool
    Record field;
    while (!rec.empty()) {
      const std::size_t semi = rec.find(';');
      const std::string_view item = rec.substr(0, semi);
      const std::size_t eq = item.find('=');
      if (eq != item.npos)
        field[std::string(item.substr(0, eq))] = std::string(item.substr(eq + 1));
      rec = semi == rec.npos ? std::string_view() : rec.substr(semi + 1);
      while (rec.starts_with(' ')) rec.remove_prefix(1);
    }
    out.push_back(std::move(field));
  }
  return out;
}

Error member(const File& archive, const std::string& name, std::string* out, bool* found) {
  struct stat st;
  if (::fstat(archive.Fd, &st) != 0) return oserror("stat", archive.Path, errno);
  Zip z;
  if (Error e = open(archive, static_cast<std::uint64_t>(st.st_size), &z)) return e;
  const std::string full = std::string(kBundleName) + "/" + name;
  Data data;
  Entry e;
  *found = false;
  for (;;) {
    bool more = false;
    if (Error err = next(&z, &e, &more)) return err;
    if (!more) return none;
    if (e.Name != full) continue;
    if (Error err = readsome(z, e, 256u << 20, &data, out)) return err;
    *found = true;
    return none;
  }
}

Error shipped(const File& archive, std::vector<Record>* out, bool* found) {
  std::string bytes;
  if (Error e = member(archive, kShippedInstaller, &bytes, found)) return e;
  *out = records(bytes);
  return none;
}

bool selectable(std::string_view platform, const std::vector<Record>& slices) {
  for (const Record& slice : slices) {
    const auto it = slice.find("platform");
    if (it != slice.end() && it->second == platform) return true;
  }
  return slices.empty() &&
         std::find(std::begin(kPlatforms), std::end(kPlatforms), platform) != std::end(kPlatforms);
}

std::string unselectable(std::string_view platform) {
  return "platform " + std::string(platform) +
         ": no vorn-install selects it (darwin-arm64 and darwin-x64 do, or the platform key of "
         "the vorn-install the archive ships)";
}

std::string plistminimum(std::string_view plist) {
  static constexpr std::string_view kKey = "<key>LSMinimumSystemVersion</key>";
  std::size_t at = plist.find(kKey);
  if (at == plist.npos) return "";
  at = plist.find_first_not_of(" \t\r\n", at + kKey.size());
  if (at == plist.npos || plist.substr(at, 8) != "<string>") return "";
  const std::size_t end = plist.find("</string>", at + 8);
  if (end == plist.npos) return "";
  std::string_view v = plist.substr(at + 8, end - at - 8);
  while (!v.empty() && (v.front() == ' ' || v.front() == '\n')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\n')) v.remove_suffix(1);
  return std::string(v);
}

}  // namespace vorn
