// The rule book: what an archive's entries must be for the installer to unpack them,
// and for the app to work after an update. Each rule gives its verdict with the reason;
// the installer turns any refusal into "invalid package", the release tool prints the
// reasons and collects all of them.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.h"
#include "zip.h"

namespace vorn {

// kSizeLimit bounds the sum of the declared sizes of the entries unpacked.
inline constexpr std::uint64_t kSizeLimit = std::uint64_t{1} << 31;
// kMaxLinkText is how much of a link entry's data is read as its text; the rest is cut.
inline constexpr std::size_t kMaxLinkText = 4096;

enum class Kind { File, Dir, Link };

// Verdict is a rule's answer: none when it is met, else why it is not.
using Verdict = Error;
// refused tells whether v refuses.
inline bool refused(const Verdict& v) { return v.has_value(); }

// local tells whether p stays where it is taken from: non-empty, not rooted, not ".."
// or under ".." after cleaning, and free of NUL bytes, at which the system would cut it.
bool local(std::string_view p);
// fits tells whether declared more bytes keep total below kSizeLimit; total must be below.
bool fits(std::uint64_t total, std::uint64_t declared);
// kind is what e unpacks to, from its host byte, attributes and name.
Kind kind(const Entry& e);
// perm is e's permission bits, from its host byte and attributes (0 for unknown hosts).
mode_t perm(const Entry& e);
// filemode is the mode a file is created with: 0755 when perm has an execute bit or
// dest ends with ".exe", else 0644.
mode_t filemode(mode_t perm, std::string_view dest);

// Links maps each pending link's destination to its text.
using Links = std::map<std::string, std::string>;
// KindOf tells what a place that is no link holds: nothing (nullopt), a file or a folder.
using KindOf = std::function<std::optional<Kind>(const std::string& place)>;
// reach walks path, relative to root, through links as the system would and gives the
// place it ends on in *out; false when the walk leaves root, cannot be told, or meets a
// name followed by a separator or ".." that kind says is no folder.
bool reach(const Links& links, std::string_view root, std::string_view path, const KindOf& kind,
           std::string* out);

// Book is what the rules carry from one entry of an archive to the next.
struct Book {
  std::string App;          // the top folder; entries outside it are skipped
  std::string Dir;          // where the entries land
  std::uint64_t Total = 0;  // declared sizes of the entries admitted so far
  bool Over = false;        // the total passed the limit, which is told once
  Links Pending;            // a later link for the same place replaces the earlier
};

// Place is where an admitted entry lands.
struct Place {
  std::string Name;  // the entry's name without its trailing "/"
  std::string Dest;  // Name joined to the book's Dir
  Kind Type = Kind::File;
};

// book starts the rules for an archive whose app entries land in dir.
Book book(std::string_view app, std::string_view dir);
// skipped tells whether e lies outside the app's folder, so that nothing of it is read.
bool skipped(const Book& b, const Entry& e);
// admit judges the name and the declared size of an entry that is not skipped, counts
// its size and says where it lands.
Verdict admit(Book* b, const Entry& e, Place* out);
// pend judges the text of the link at p and, when it is local, records it as pending.
Verdict pend(Book* b, const Place& p, std::string text);
// Settled is one link that leads out: its name in the archive and why.
struct Settled {
  std::string Name;
  std::string Reason;
};
// settle judges the pending links as a set, one reason for each link that leads out.
std::vector<Settled> settle(const Book& b);

// What the installer accepts but leaves an app that cannot work.

// Names is every name seen, by its folded form (as a macOS volume compares names), with
// the first spelling seen and whether it is a directory; and the pairs of names told
// apart already, each told once.
struct Names {
  std::map<std::string, std::pair<std::string, bool>> Seen;
  std::set<std::pair<std::string, std::string>> Told;
};
// distinct judges name, of kind k, and its folders against the names seen before: two
// that differ only in letter case are one on such a volume, harmless only when both
// are directories, which merge.
Verdict distinct(Names* seen, std::string_view name, Kind k);
// kMaxComponent and kMaxLinkTarget are what a macOS volume holds: names of at most
// 255 bytes a component, link texts shorter than its PATH_MAX of 1024.
inline constexpr std::size_t kMaxComponent = 255;
inline constexpr std::size_t kMaxLinkTarget = 1023;
// storable judges an entry's name (without its trailing "/") against what a macOS
// volume stores: valid UTF-8, and no component longer than kMaxComponent.
Verdict storable(std::string_view name);
// linkable judges the text of the link name against what macOS takes.
Verdict linkable(std::string_view name, std::string_view text);
// rule is the stable code of the rule a reason given by this book (or by check) states,
// for machines that read verdicts: "name-backslash", "link-escapes", "version-mismatch";
// "other" for a reason the book did not give.
std::string_view rule(std::string_view reason);
// runnable judges the app's executable, at name, found (or not) as kind k with the mode
// it is created with.
Verdict runnable(std::string_view name, bool found, Kind k, mode_t mode);

// unversioned is the reason when the app, in folder app, has neither its version file
// nor an app.asar to read one from.
std::string unversioned(std::string_view app);
// Children lists the names in a folder of the app, given relative to it ("" for the app
// itself, "Contents/Resources"); none for a folder that is not there.
using Children = std::function<std::vector<std::string>(const std::string& folder)>;
// misspelt judges the way to path (kVersionFile, kAsarFile) in the app, shown as app: a
// name on it that a volume ignoring letter case and Unicode normalisation takes for the
// one on the way, spelt otherwise, makes the installer on a Mac read the app's version
// from somewhere else than the exact spelling names.
Verdict misspelt(std::string_view app, std::string_view path, const Children& children);
// among lists the folders' names from the places of a stage as the book keeps them, each
// a path under root (such as "/Fenly.app"); places must outlive the answer.
Children among(const std::set<std::string>* places, std::string root);
// ambiguous judges the text of the app's package.json, shown as file: members that differ
// only in letter case or folding (version, VERSION, verſion) are one to the installer,
// which reads the last of them, and apart to Electron, which reads "version" alone.
Verdict ambiguous(std::string_view file, std::string_view text);
// versioned judges the text of the app's package.json, shown as file, as the installer
// decodes it, and gives the version it holds in *out.
Verdict versioned(std::string_view file, std::string_view text, std::string* out);

}  // namespace vorn
