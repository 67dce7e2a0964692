// The rule book: one table of entries and verdicts, run through every user of it (the
// installer's extraction, vorn-release check and vorn-release pack), so that a rule
// cannot drift between them.
#include "rules.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <random>
#include <sstream>

#include "check.h"
#include "error.h"
#include "fail.h"
#include "files.h"
#include "testing.h"
#include "unpack.h"
#include "zipwriter.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;

// Piece is one entry of an app, written both as an archive entry and as a file on disk.
struct Piece {
  // Type decides how the other fields are read: archive takes the entry's type bits from it, and
  // tree picks between making a folder, a symbolic link or a regular file.
  Kind Type = Kind::File;
  std::string Name;  // in the archive; a directory's ends with "/"
  std::string Data;  // a file's content, a link's text
  // Archive writes the mode for every kind of piece, but tree applies it only to regular files, so
  // a folder's or link's mode matters in the archive alone.
  mode_t Mode = 0644;
  // Only archive reads this. A folder on disk cannot carry a declared size, so the row that uses
  // it is marked as not Packable.
  std::uint64_t Size = 0;  // a declared size instead of Data's length, when not 0
};

// The content is the single byte "x", enough to make a real file. Only the name and the mode
// matter to the rows that use this.
Piece file(std::string name, mode_t mode = 0644) {
  return {Kind::File, std::move(name), "x", mode};
}
// The name is taken as given, so the caller must write the closing "/" itself.
Piece dir(std::string name, std::uint64_t size = 0) {
  return {Kind::Dir, std::move(name), "", 0755, size};
}
// The name is where the link stands and the text is what it points to. The text is stored
// unaltered, relative, absolute or empty, because its exact spelling is what many rows test.
Piece link(std::string name, std::string text) {
  return {Kind::Link, std::move(name), std::move(text), 0777};
}

// app is pieces with the executable and package.json added, unless pieces give them.
std::vector<Piece> app(std::vector<Piece> pieces) {
  // The version here has to stay the same as the "--version 1.0.0" handed to vorn-release check in
  // EveryUserJudgesAlike.
  const Piece base[] = {{Kind::File, "Fenly.app/Contents/MacOS/Electron", "#!/bin/sh\n", 0755},
                        {Kind::File, "Fenly.app/Contents/Resources/app/package.json",
                         "{\"version\":\"1.0.0\"}", 0644}};
  for (const Piece& b : base) {
    bool given = false;
    // The test is by prefix, not equality, so that "Fenly.app/Contents/MacOS/Electron/" as a
    // folder, or Electron as a link, also counts as given. With equality the folder row would get
    // a regular executable as well and would test a clash of names instead.
    for (const Piece& s : pieces) given = given || s.Name.starts_with(b.Name);
    // Each insertion goes to the front, so the result starts with package.json, then the
    // executable, then the pieces in their own order. The rows about earlier entries rely on that
    // relative order being kept.
    if (!given) pieces.insert(pieces.begin(), b);
  }
  return pieces;
}

std::string archive(const std::vector<Piece>& pieces) {
  std::vector<ZipEntry> entries;
  for (const Piece& s : pieces) {
    ZipEntry e;
    e.Name = s.Name;
    e.Data = s.Data;
    // These are the Unix file type bits: 040000 for a directory, 0120000 for a symbolic link and
    // 0100000 for a regular file. The type is unsigned because the shift below moves the top bit
    // of a regular file or link into bit 31.
    const std::uint32_t type = s.Type == Kind::Dir    ? 040000
                               : s.Type == Kind::Link ? 0120000
                                                      : 0100000;
    // A zip entry made on Unix keeps its mode in the upper 16 bits of the external attributes. A
    // file with mode 0644 gives 0100644, which is 0x81A4, and so 0x81A40000; a link with 0777
    // gives 0xA1FF0000.
    e.Attrs = (type | s.Mode) << 16;
    // The declared size is only a claim, as the data stay as they are. That lets a row reach 2 GiB
    // with a tiny archive: the two base files declare 10 and 19 bytes, the first folder brings the
    // sum to 71 below kSizeLimit, and the second folder's 100 bring it to 29 above, which is why
    // the reason names the second.
    if (s.Size != 0) {
      e.Size = s.Size;
      e.Zip64 = kZip64Size;
    }
    entries.push_back(std::move(e));
  }
  return zipbytes(entries);
}

void tree(const std::string& root, const std::vector<Piece>& pieces) {
  for (const Piece& s : pieces) {
    const std::string path = root + "/" + s.Name;
    // Pieces need not list their folders, so the parents are made here. For a name that ends in
    // "/" the parent path is the folder itself, and the call for it below then finds it already
    // there, which is no error.
    fs::create_directories(fs::path(path).parent_path());
    if (s.Type == Kind::Dir) {
      fs::create_directories(path);
    } else if (s.Type == Kind::Link) {
      // The link is made without looking at its target, so it may dangle or point at a piece that
      // comes later. An empty text is an error to the system, which is why that row is not
      // Packable.
      fs::create_symlink(s.Data, path);
    } else {
      // The mode is set after the content is written, and chmod is not subject to the umask, so
      // the file ends up with exactly the permissions the row asks for.
      spit(path, s.Data);
      ::chmod(path.c_str(), s.Mode);
    }
  }
}

// said is what a run of vorn-release said on standard error, line by line, after prefix.
std::vector<std::string> said(const std::string& err, const std::string& prefix) {
  std::vector<std::string> out;
  std::istringstream in(err);
  for (std::string l; std::getline(in, l);) {
    // Lines without the prefix are dropped, so other output does not disturb the comparison. The
    // lines that remain are compared as a whole list, so a second, unexpected error fails a row
    // just as a missing one does.
    if (l.starts_with(prefix)) out.push_back(l.substr(prefix.size()));
  }
  return out;
}

TEST(Rules, EveryUserJudgesAlike) {
  // Refused and Reason are separate because the release tool is stricter than the installer. Each
  // refused row has a Reason, but a row may have a Reason with Refused false: the installer
  // unpacks it, while check and pack turn it down. An example of following links: "here" points to
  // ".", so "here/../x" looks like "x" inside the bundle, yet it resolves to the folder above
  // Fenly.app.
  const struct {
    const char* Rule;
    std::vector<Piece> Pieces;
    bool Refused;          // by the installer's extraction
    std::string Reason;    // check's and pack's, "" when they accept
    bool Packable = true;  // the tree can stand on disk
  } rows[] = {
      {"a plain app", {dir("Fenly.app/Contents/Resources/empty/")}, false, ""},
      {"a backslash in a name",
       {file("Fenly.app/a\\b")},
       true,
       "name \"Fenly.app/a\\\\b\" holds a backslash, which the installer refuses"},
      {"a colon in a name",
       {file("Fenly.app/a:b")},
       true,
       "name \"Fenly.app/a:b\" holds a colon, which the installer refuses"},
      {"\"../\" inside a name",
       {file("Fenly.app/x../notes.txt")},
       true,
       "name \"Fenly.app/x../notes.txt\" holds \"../\", which the installer refuses anywhere in "
       "a name"},
      {"a name that climbs out",
       {file("Fenly.app/../../x")},
       true,
       "name \"Fenly.app/../../x\" climbs out of the folder it is unpacked into",
       false},
      {"declared sizes that reach 2 GiB",
       {dir("Fenly.app/a/", kSizeLimit - 100), dir("Fenly.app/b/", 100)},
       true,
       "the declared sizes pass the installer's limit of 2 GiB at \"Fenly.app/b/\"",
       false},
      {"an absolute link",
       {link("Fenly.app/Contents/tool", "/usr/bin/env")},
       true,
       "link \"Fenly.app/Contents/tool\" -> \"/usr/bin/env\" is absolute; the installer accepts "
       "only relative links"},
      {"a link that climbs above its own directory",
       {file("Fenly.app/node_modules/tool/cli.js"),
        link("Fenly.app/node_modules/.bin/tool", "../tool/cli.js")},
       true,
       "link \"Fenly.app/node_modules/.bin/tool\" -> \"../tool/cli.js\" climbs above its own "
       "directory; the installer accepts only links that stay below the directory they are in"},
      {"an empty link",
       {link("Fenly.app/l", "")},
       true,
       "link \"Fenly.app/l\" -> \"\" is empty",
       false},
      {"a link that leads out through another",
       {link("Fenly.app/here", "."), link("Fenly.app/away", "here/../x")},
       true,
       "link \"Fenly.app/away\" -> \"here/../x\" leads out of the bundle through other links"},
      {"a link that passes another",
       {link("Fenly.app/Current", "Contents"), link("Fenly.app/Exe", "Current/MacOS/Electron")},
       false,
       ""},
      {"a doubled separator in a link", {link("Fenly.app/l", "Contents//MacOS")}, false, ""},
      {"names that differ only in letter case",
       {file("Fenly.app/Contents/README"), file("Fenly.app/Contents/readme")},
       false,
       "\"Fenly.app/Contents/README\" and \"Fenly.app/Contents/readme\" differ only in letter "
       "case; on a volume that ignores case, as macOS volumes do, they are one name"},
      {"a link escape through Unicode case folding",
       // The volume takes "K" for the Kelvin sign's link to ".", so each "K/.." climbs.
       {link("Fenly.app/\u212A", "."), link("Fenly.app/evil", "K/../K/../escaped-target")},
       true,
       "link \"Fenly.app/evil\" -> \"K/../K/../escaped-target\" passes a name that differs "
       "from a link only in letter case, which a volume that ignores case follows"},
      {"names that differ only in Unicode letter case",
       {file("Fenly.app/Contents/\u00C4.txt"), file("Fenly.app/Contents/\u00E4.txt")},
       false,
       "\"Fenly.app/Contents/\u00C4.txt\" and \"Fenly.app/Contents/\u00E4.txt\" differ only in "
       "letter case or Unicode normalisation; on a volume that ignores both, as macOS volumes "
       "do, they are one name"},
      {"a name composed and decomposed",
       {file("Fenly.app/Contents/caf\u00E9"), file("Fenly.app/Contents/cafe\u0301")},
       false,
       "\"Fenly.app/Contents/cafe\u0301\" and \"Fenly.app/Contents/caf\u00E9\" differ only in "
       "letter case or Unicode normalisation; on a volume that ignores both, as macOS volumes "
       "do, they are one name"},
      {"a name composed and decomposed around U+0345",
       {file("Fenly.app/Contents/\u1FB3\u0302"), file("Fenly.app/Contents/\u03B1\u0345\u0302")},
       false,
       "\"Fenly.app/Contents/\u03B1\u0345\u0302\" and \"Fenly.app/Contents/\u1FB3\u0302\" differ "
       "only in letter case or Unicode normalisation; on a volume that ignores both, as macOS "
       "volumes do, they are one name"},
      {"a link and a folder that fold alike",
       {link("Fenly.app/Contents/\u00C4", "MacOS"), file("Fenly.app/Contents/\u00E4/f")},
       false,
       "\"Fenly.app/Contents/\u00C4\" and \"Fenly.app/Contents/\u00E4\" differ only in "
       "letter case or Unicode normalisation; on a volume that ignores both, as macOS volumes "
       "do, they are one name"},
      {"folders that differ only in letter case",
       {file("Fenly.app/Contents/A/x"), file("Fenly.app/Contents/a/y")},
       false,
       ""},
      // The system takes a separator or ".." after a name to need a folder there.
      {"the executable reached with a trailing separator",
       {file("Fenly.app/Contents/MacOS/Real/Electron", 0755),
        link("Fenly.app/Contents/MacOS/Electron", "Real/Electron/")},
       false,
       "Fenly.app/Contents/MacOS/Electron is missing; the installer requires it"},
      {"the executable reached as a folder's \".\"",
       {file("Fenly.app/Contents/MacOS/Real/Electron", 0755),
        link("Fenly.app/Contents/MacOS/Electron", "Real/Electron/.")},
       false,
       "Fenly.app/Contents/MacOS/Electron is missing; the installer requires it"},
      {"the executable reached through a folder that is not there",
       {file("Fenly.app/Contents/MacOS/Real/Electron", 0755),
        link("Fenly.app/Contents/MacOS/Electron", "nothing/../Real/Electron")},
       false,
       "Fenly.app/Contents/MacOS/Electron is missing; the installer requires it"},
      {"the executable reached through \"..\" after a file",
       {file("Fenly.app/Contents/MacOS/Real/Electron", 0755),
        link("Fenly.app/Contents/MacOS/Electron", "Real/Electron/../Electron")},
       false,
       "Fenly.app/Contents/MacOS/Electron is missing; the installer requires it"},
      {"the executable reached through a link to a folder",
       {file("Fenly.app/Contents/MacOS/Real/Electron", 0755),
        link("Fenly.app/Contents/MacOS/Bin", "Real"),
        link("Fenly.app/Contents/MacOS/Electron", "Bin/./Electron")},
       false,
       ""},
      {"an executable without execute permission",
       {file("Fenly.app/Contents/MacOS/Electron", 0644)},
       false,
       "Fenly.app/Contents/MacOS/Electron will be installed without execute permission; macOS "
       "cannot launch it, so the trial fails and every update rolls back"},
      {"an executable that is a directory",
       {dir("Fenly.app/Contents/MacOS/Electron/")},
       false,
       "Fenly.app/Contents/MacOS/Electron is a directory; macOS cannot launch it, so the trial "
       "fails and every update rolls back"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Rule);
    const std::vector<Piece> pieces = app(row.Pieces);
    TempDir dir;
    const std::string zip = dir.Path + "/bundle.zip";
    spit(zip, archive(pieces));
    // A row expects either silence or exactly one reason. Where a reason names two clashing
    // entries, the lower one in byte order comes first, whatever the archive's order: "cafe" with
    // U+0301 precedes "caf" with U+00E9, since the byte 0x65 is below 0xC3, although the row lists
    // them the other way round.
    const std::vector<std::string> want =
        row.Reason.empty() ? std::vector<std::string>{} : std::vector<std::string>{row.Reason};
    // Every reason has a code of its own for machines (check --json).
    if (!row.Reason.empty()) {
      EXPECT_NE("other", rule(row.Reason));
    }

    const std::string stage = dir.Path + "/stage";
    fs::create_directory(stage);
    // The installer gives the same general message for each broken rule, so only check and pack
    // can tell which one it was. An accepted row must unpack to the end without any panic, which
    // also rules out errors from the file system.
    EXPECT_EQ(row.Refused ? kInvalidPackage : "", panicof([&] {
                File f;
                if (Error e = open(zip, &f)) throw Panic{*e};
                unpack(f, fs::file_size(zip), stage, "Fenly.app");
              }));

    // The tool runs as a program of its own, so the row covers its exit status and printed text as
    // well as the judgement: 0 with no error line, or 1 with the reason.
    Ran checked = runprog({VORN_RELEASE_TOOL, "check", zip, "--version", "1.0.0"});
    EXPECT_EQ(want.empty() ? 0 : 1, checked.Status);
    EXPECT_EQ(want, said(checked.Err, "error: ")) << checked.Err;

    if (!row.Packable) continue;
    // The tree gets a folder of its own beside the stage, so pack sees only what the row describes
    // and nothing that unpack left behind.
    tree(dir.Path + "/tree", pieces);
    const std::string packed = dir.Path + "/packed.zip";
    Ran r = runprog({VORN_RELEASE_TOOL, "pack", dir.Path + "/tree/Fenly.app", packed});
    EXPECT_EQ(want.empty() ? 0 : 1, r.Status);
    EXPECT_EQ(want, said(r.Err, "vorn-release pack: ")) << r.Err;
    // A refused pack must leave no archive behind, or a later step could pick up a bundle that the
    // rules turned down.
    EXPECT_EQ(want.empty(), fs::exists(packed));
  }
}

// What a macOS volume cannot hold, which extraction on Linux would make or fail on with
// the system's own error: check names each.
TEST(Rules, VolumeLimits) {
  const std::string c = "Fenly.app/Contents/";
  // The chain starts with l1, which points to the real folder MacOS, and each later link points to
  // the one before it. Following l33 passes l33, l32 and so on down to l1, 33 links in all. l32
  // passes exactly 32, which is still allowed, so one error is expected and it names l33.
  std::vector<Piece> links = {link(c + "l1", "MacOS")};
  for (int i = 2; i <= 33; i++)
    links.push_back(link(c + "l" + std::to_string(i), "l" + std::to_string(i - 1)));
  // The limits are tested at their edge: 255 bytes pass and 256 do not. In the row about UTF-8,
  // the lone byte 0xE9 announces a sequence of three bytes that never follows.
  const struct {
    const char* Limit;
    std::vector<Piece> Pieces;
    std::string Reason;
  } rows[] = {
      {"a name of 256 bytes",
       {file(c + std::string(256, 'n'))},
       "name \"" + c + std::string(256, 'n') +
           "\" has a component of 256 bytes; a macOS volume "
           "holds at most 255"},
      {"a name of 255 bytes", {file(c + std::string(255, 'n'))}, ""},
      {"a link text of 1024 bytes",
       {link(c + "l", std::string(1024, 'a'))},
       "link \"" + c + "l\" has a text of 1024 bytes; macOS takes at most 1023"},
      {"a name that is not UTF-8",
       {file(c + "caf\xe9")},
       "name \"" + c + "caf\xe9\" is not valid UTF-8, which a macOS volume refuses"},
      {"33 links in a row", links,
       "link \"" + c + "l33\" -> \"l32\" passes more than 32 links, which macOS will not follow"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Limit);
    TempDir dir;
    const std::string zip = dir.Path + "/bundle.zip";
    spit(zip, archive(app(row.Pieces)));
    Ran checked = runprog({VORN_RELEASE_TOOL, "check", zip});
    EXPECT_EQ(row.Reason.empty() ? 0 : 1, checked.Status) << checked.Err;
    const std::vector<std::string> want =
        row.Reason.empty() ? std::vector<std::string>{} : std::vector<std::string>{row.Reason};
    EXPECT_EQ(want, said(checked.Err, "error: ")) << checked.Err;
  }
}

// escaped tells whether any link under stage, resolved by this system, leads outside it.
bool escaped(const std::string& stage) {
  // The stage is resolved as well, since the temporary directory may itself be reached through a
  // link. Without this, the resolved targets below would not start with the same text as root.
  const std::string root = fs::canonical(stage).string();
  std::error_code ec;
  // The iterator does not descend into links to folders by default, so a link to "." cannot make
  // the walk endless.
  for (auto it = fs::recursive_directory_iterator(stage, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (!it->is_symlink(ec)) continue;
    const fs::path to = fs::weakly_canonical(it->path(), ec);
    // The error belongs to this one link. The loop's increment overwrites ec before the condition
    // reads it, so the walk goes on to the next entry.
    if (ec) continue;  // a loop or too many links: the system will not follow it
    const std::string t = to.string();
    // The added "/" keeps a neighbour such as "stage2" from passing as part of "stage". A link to
    // the stage directory itself counts as inside.
    if (t != root && !t.starts_with(root + "/")) return true;
  }
  return false;
}

// Random archives of names and links from a small alphabet that holds the troublesome
// spellings (letter case, Unicode case and normalisation, "..", ".", trailing separators):
// whatever check accepts the installer unpacks, with no link leading out of the stage,
// and whatever the installer refuses check refuses too. check may refuse more (names a
// macOS volume would take for one), never less.
TEST(Rules, CheckAndTheInstallerAgree) {
  // The empty part produces spellings that are not listed: between two others it doubles the
  // separator, at the end it leaves a trailing one, and at the start of a link's text it makes the
  // text absolute, as "" and "K" join to "/K".
  const std::vector<std::string> parts = {
      "a", "A", "b", "K", "\u212A", "caf\u00E9", "cafe\u0301", "\u00E4", "\u00C4", "..", ".", ""};
  // The seed is fixed so that a failing round comes back on the next run. The order of draws is
  // part of that: adding or moving one changes every archive after it. Another standard library
  // may map the same numbers to other picks.
  std::mt19937 rng(20261231);
  // The result lies between 0 and n - 1. n must not be 0, as n - 1 would wrap round to the largest
  // value.
  auto pick = [&](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
  };
  auto path = [&](bool text) {
    std::string p;
    const std::size_t n = 1 + pick(3);
    for (std::size_t i = 0; i < n; i++) p += (i ? "/" : "") + parts[pick(parts.size())];
    // One link text in eight gets a further separator at its end. Names skip this draw, because
    // text is tested first.
    if (text && pick(8) == 0) p += "/";
    return p;
  };
  int accepted = 0, refused = 0;
  for (int round = 0; round < 2000; round++) {
    std::vector<Piece> pieces;
    const std::size_t n = 1 + pick(5);
    for (std::size_t i = 0; i < n; i++) {
      // The name may hold ".." or end in "/" for any kind of piece, so files and links with a
      // folder's spelling come up too, as do repeated names.
      const std::string name = "Fenly.app/Contents/" + path(false);
      switch (pick(3)) {
        case 0:
          pieces.push_back(file(name));
          break;
        case 1:
          pieces.push_back(dir(name + "/"));
          break;
        default:
          pieces.push_back(link(name, path(true)));
          break;
      }
    }
    const std::string bytes = archive(app(pieces));
    SCOPED_TRACE("round " + std::to_string(round));
    // From here on dir is the temporary directory and hides the function dir, which the loop above
    // calls, so this declaration has to stay below that loop.
    TempDir dir;
    const std::string zip = dir.Path + "/bundle.zip", stage = dir.Path + "/stage";
    spit(zip, bytes);
    fs::create_directory(stage);
    // There are three outcomes: an empty string when all was unpacked, kInvalidPackage when a rule
    // was broken, and another message when the file system failed, for instance on a name used
    // twice.
    const std::string installer = panicof([&] {
      File f;
      if (Error e = open(zip, &f)) throw Panic{*e};
      unpack(f, bytes.size(), stage, "Fenly.app");
    });
    File f;
    ASSERT_EQ(none, open(zip, &f));
    Report r;
    // Check is called directly here, not through the program, and reads the archive through a File
    // of its own. A failure to run at all ends the test, since the report would mean nothing.
    ASSERT_EQ(none, check(f, std::nullopt, &r));
    // An empty report demands full success from the installer, so a file system error counts
    // against check just as a refusal does. Rounds that check rejects but the installer unpacks,
    // or fails on with a system error, are allowed and add to neither count.
    if (r.Errors.empty()) {
      accepted++;
      EXPECT_EQ("", installer) << "check accepts what the installer refuses";
      EXPECT_FALSE(escaped(stage)) << "check accepts a link that leads out";
    } else if (installer == kInvalidPackage) {
      refused++;
    }
    if (installer == kInvalidPackage) {
      EXPECT_FALSE(r.Errors.empty()) << "the installer refuses what check accepts";
    }
  }
  // The alphabet must give both outcomes often enough to mean something.
  EXPECT_GT(accepted, 50);
  EXPECT_GT(refused, 50);
}

// Where each entry lands in the stage, as check models it without writing: what the
// file system refuses during extraction, check names entry by entry.
TEST(Rules, PlacesInTheStage) {
  // The rows break no rule on names or links, so the installer stops with the system's error
  // instead of kInvalidPackage. The two texts may name different paths: for "x/y" below the file
  // "x", the installer reports "x", where making the folder failed, while check reports the entry
  // "x/y". In the last row the link is listed first, yet it is the one that fails, because the
  // folder L made for the file is already there when the link's turn comes.
  const struct {
    const char* What;
    std::vector<Piece> Pieces;
    std::string Installer;  // after the stage directory
    std::string Check;
  } rows[] = {
      {"the same file twice",
       {file("Fenly.app/x"), file("Fenly.app/x")},
       "/Fenly.app/x: File exists",
       "\"Fenly.app/x\": an earlier entry already holds this name"},
      {"a file where a directory is",
       {dir("Fenly.app/x/"), file("Fenly.app/x")},
       "/Fenly.app/x: File exists",
       "\"Fenly.app/x\": an earlier entry already holds this name"},
      {"a file below a file",
       {file("Fenly.app/x"), file("Fenly.app/x/y")},
       "/Fenly.app/x: Not a directory",
       "\"Fenly.app/x/y\" needs the folder \"Fenly.app/x\", which an earlier entry made a file"},
      {"a link where a directory is",
       {link("Fenly.app/L", "Contents"), file("Fenly.app/L/x")},
       "/Fenly.app/L: File exists",
       "link \"Fenly.app/L\": an earlier entry already holds this name"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.What);
    TempDir dir;
    const std::string zip = dir.Path + "/bundle.zip";
    spit(zip, archive(app(row.Pieces)));
    const std::string stage = dir.Path + "/stage";
    fs::create_directory(stage);
    const std::string got = panicof([&] {
      File f;
      if (Error e = open(zip, &f)) throw Panic{*e};
      unpack(f, fs::file_size(zip), stage, "Fenly.app");
    });
    // Only the end is compared, as the message has text before the path. The stage's path differs
    // from run to run, so it is added here and not in the table.
    EXPECT_TRUE(got.ends_with(stage + row.Installer)) << got;
    Ran checked = runprog({VORN_RELEASE_TOOL, "check", zip});
    EXPECT_EQ(1, checked.Status);
    EXPECT_EQ(std::vector<std::string>{row.Check}, said(checked.Err, "error: ")) << checked.Err;
  }
}

}  // namespace
}  // namespace vorn
