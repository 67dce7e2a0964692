/*
 * Builds small zip archives, some well formed and some with forged fields, runs the unpacker on
 * them and compares the failure text and the resulting tree with what is wanted. Entry makers feed
 * the fixture's unpack, which writes the bytes to a temporary directory, unpacks them into Stage
 * and returns the failure as text. Stage is shared state: a test that needs a clean tree points it
 * at a new directory before the next call. Name rules, size arithmetic and link resolution are
 * also tested directly, without an archive.
 */
#include "unpack.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>

#include "error.h"
#include "paths.h"
#include "rules.h"
#include "testing.h"
#include "zipwriter.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;

// The upper 16 bits of the attributes hold a Unix mode, in which 0100000 marks a regular file:
// mode 0644 is stored as 0100644 << 16. Fields not set here keep ZipEntry's defaults until a test
// forges them.
ZipEntry file(std::string name, std::string data = "", mode_t mode = 0644) {
  ZipEntry e;
  e.Name = std::move(name);
  e.Data = std::move(data);
  e.Attrs = (0100000u | mode) << 16;
  return e;
}

// The mode carries the directory bit 040000; a trailing slash, where wanted, has to come from the
// caller's name.
ZipEntry dir(std::string name) {
  ZipEntry e;
  e.Name = std::move(name);
  e.Attrs = 040755u << 16;
  return e;
}

// A zip keeps a link's target as the entry's data, so text goes there; 0120000 in the mode marks
// the entry as a link.
ZipEntry link(std::string name, std::string text) {
  ZipEntry e;
  e.Name = std::move(name);
  e.Data = std::move(text);
  e.Attrs = 0120777u << 16;
  return e;
}

// Changes the declared size and leaves the data alone, so a test can claim 1 << 40 bytes without
// writing them. Such a size does not fit the plain 32-bit field, hence the Zip64 flag.
ZipEntry sized(ZipEntry e, std::uint64_t size) {
  e.Size = size;
  e.Zip64 = kZip64Size;
  return e;
}

// Gives the text stored in the link, not the place it leads to. Errors, such as a missing path or
// one that is no link, become a marker that tests can compare against.
std::string readlink(const std::string& path) {
  std::error_code ec;
  fs::path p = fs::read_symlink(path, ec);
  return ec ? "<no link>" : p.string();
}

// lstat keeps a link from being followed. The mask 07777 retains the set-id and sticky bits, so a
// file that wrongly got them fails the comparison; 0 stands for a path that cannot be examined.
mode_t modeof(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Dir must stay declared before Stage, whose initializer reads it. The umask belongs to the whole
// process: the Umask initializer sets 022 and stores the former value, which the destructor puts
// back for later tests.
struct UnpackTest : testing::Test {
  TempDir Dir;
  std::string Stage = Dir.Path + "/stage";
  mode_t Umask = ::umask(022);  // the modes below assume it
  ~UnpackTest() override { ::umask(Umask); }

  // unpack writes bytes as bundle.zip, unpacks it into a fresh stage and returns
  // the run failure, or "" when it succeeds.
  std::string unpack(const std::string& bytes) {
    // The archive stays in Dir even when Stage points elsewhere. A stage that exists already is
    // kept, since mkdir's result is not checked, so a second call goes on in the same tree unless
    // the test changed or removed Stage.
    spit(Dir.Path + "/bundle.zip", bytes);
    ::mkdir(Stage.c_str(), 0700);
    ::chmod(Stage.c_str(), 0700);  // as the installer makes it, whatever the umask
    File f;
    if (Error e = open(Dir.Path + "/bundle.zip", &f)) return *e;
    // The member of the same name hides the function under test, so it has to be qualified.
    return panicof([&] { vorn::unpack(f, bytes.size(), Stage, "Fenly.app"); });
  }
  std::string unpack(const std::vector<ZipEntry>& entries) { return unpack(zipbytes(entries)); }

  // outside lists what is in the test directory besides the archive and the stage.
  std::set<std::string> outside() const {
    // The iterator does not descend, so only direct children count. Erasing a name that is not
    // there does nothing, which matters when a test has moved Stage to another directory.
    std::set<std::string> names;
    for (const auto& d : fs::directory_iterator(Dir.Path)) names.insert(d.path().filename());
    names.erase("bundle.zip");
    names.erase("stage");
    return names;
  }
};

// admitted tells whether the rule book admits an entry of that name.
bool admitted(std::string_view name) {
  // A new Book for each name keeps one case from influencing the next. An empty Error from admit
  // means the entry was accepted; the Place it fills in is dropped.
  Book b = book("Fenly.app", "/s");
  Entry e;
  e.Name = name;
  Place p;
  return !admit(&b, e, &p);
}

// escaping lists the links of table, whose app folder is root, that lead out of it.
std::vector<std::string> escaping(const Links& table, const std::string& root) {
  // Fills Pending directly instead of going through admit, so a table may hold names and texts
  // that admit would refuse, and settle is tested on its own.
  Book b = book(base(root), parent(root));
  b.Pending = table;
  std::vector<std::string> out;
  for (const Settled& s : settle(b)) out.push_back(join(b.Dir, s.Name));
  return out;
}

// Local asks whether a name stays below its starting directory, Safe whether the rule book takes
// it. "Fenly.app/Contents/../../x" ends at "x", still local but outside the app, so it is refused.
// In this table the names that are local and yet refused contain "../", a backslash or a colon,
// which is why "x../notes.txt" fails and "a..b/..c" passes.
TEST(Unpack, NameRules) {
  const struct {
    const char* Name;
    bool Local, Safe;
  } cases[] = {
      {"Fenly.app/x", true, true},
      {"Fenly.app/a..b/..c", true, true},
      {"Fenly.app/..", true, true},  // the stage itself, which is allowed
      {"Fenly.app//x/./y", true, true},
      {"Fenly.app/Contents/../../x", true, false},  // cleans to "x"
      {"Fenly.app/Contents/../x", true, false},
      {"Fenly.app/x../notes.txt", true, false},
      {"Fenly.app/a\\b", true, false},
      {"Fenly.app/a:b", true, false},
      {"/abs", false, false},
      {"", false, false},
      {"..", false, false},
      {"../x", false, false},
      {"a/../..", false, false},
      {"A/../B", true, false},
      {".", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(c.Local, local(c.Name));
    EXPECT_EQ(c.Safe, admitted(c.Name));
  }
  // A NUL byte would cut the path the system sees: "x\0/.." is "x" to us, ".." to it.
  EXPECT_FALSE(local(std::string("..\0/x", 5)));
  // The explicit length 13 keeps the NUL and the "y" after it; built from the bare literal, the
  // string would end after "Fenly.app/x" and be a good name.
  EXPECT_FALSE(admitted(std::string("Fenly.app/x\0y", 13)));
}

// Each name is tried as a file, a directory and a link, because the refusal must not depend on the
// kind of entry.
TEST_F(UnpackTest, UnsafeNamesRefused) {
  const char* names[] = {"Fenly.app/Contents/../../x", "Fenly.app/a\\b", "Fenly.app/x../notes.txt",
                         "Fenly.app/a:b", "Fenly.app/Contents/../x"};
  for (const char* name : names) {
    for (const ZipEntry& e : {file(name, "x"), dir(std::string(name) + "/"), link(name, "x")}) {
      SCOPED_TRACE(e.Name);
      TempDir fresh;
      Stage = fresh.Path + "/stage";
      // The good entry comes first and is still there afterwards: entries are handled in archive
      // order, and a refusal does not undo what was written before it.
      EXPECT_EQ(kInvalidPackage, unpack({file("Fenly.app/ok", "ok"), e}));
      EXPECT_EQ("ok", slurp(Stage + "/Fenly.app/ok"));
      EXPECT_FALSE(fs::exists(fresh.Path + "/x"));
    }
  }
  EXPECT_EQ(std::set<std::string>{}, outside());
}

TEST_F(UnpackTest, Tree) {
  // The literal is in two parts because a hex escape takes every hex digit that follows, and the
  // "E" of "ELF" is one.
  const std::string elf =
      "\x7f"
      "ELF";
  // MacOSX before MacOS: a directory whose name extends one made before it.
  ASSERT_EQ("", unpack({dir("Fenly.app/"), dir("Fenly.app/Contents/"),
                        file("Fenly.app/Contents/Info.plist", "<plist/>"),
                        file("Fenly.app/Contents/MacOSX/helper", "h"),
                        file("Fenly.app/Contents/MacOS/Electron", elf, 0755),
                        link("Fenly.app/Contents/Current", "MacOS"),
                        file("Fenly.app/Contents/Resources/app/package.json", "{}"),
                        dir("Fenly.app/Contents/Resources/empty/")}));
  const std::string app = Stage + "/Fenly.app";
  EXPECT_EQ("<plist/>", slurp(app + "/Contents/Info.plist"));
  EXPECT_EQ("h", slurp(app + "/Contents/MacOSX/helper"));
  EXPECT_EQ(elf, slurp(app + "/Contents/MacOS/Electron"));
  EXPECT_EQ(0755u, modeof(app + "/Contents/MacOS/Electron"));
  EXPECT_EQ("MacOS", readlink(app + "/Contents/Current"));
  // No entry names Resources or Resources/app, so unpack has to make missing parents itself.
  EXPECT_EQ("{}", slurp(app + "/Contents/Resources/app/package.json"));
  EXPECT_TRUE(fs::is_directory(app + "/Contents/Resources/empty"));
  EXPECT_EQ(0755u, modeof(app + "/Contents/Resources/empty"));
}

// Whoever starts the installer, the app is installed with the modes the archive and the
// rules give it, readable by every account, never narrowed by the caller's umask.
TEST_F(UnpackTest, ModesIgnoreTheUmask) {
  for (mode_t mask : {mode_t{077}, mode_t{027}, mode_t{0222}, mode_t{0}}) {
    SCOPED_TRACE(mask);
    // Without this the second round would meet the files of the first and fail with "File exists".
    fs::remove_all(Stage);
    ::umask(mask);
    // The result is kept so that the umask is back at 022 before ASSERT_EQ, which leaves the test
    // at once when it fails.
    const std::string got =
        unpack({dir("Fenly.app/Contents/Resources/empty/"),
                file("Fenly.app/Contents/MacOS/Electron", "x", 0700),
                file("Fenly.app/Contents/Resources/app/package.json", "{}", 0600)});
    ::umask(022);
    ASSERT_EQ("", got);
    const std::string app = Stage + "/Fenly.app";
    for (const std::string& d :
         {app, app + "/Contents", app + "/Contents/MacOS", app + "/Contents/Resources/empty",
          app + "/Contents/Resources/app"})
      EXPECT_EQ(0755u, modeof(d)) << d;
    // 0700 widens to 0755 and 0600 to 0644: the archive's mode decides whether a file is
    // executable, not who may read it.
    EXPECT_EQ(0755u, modeof(app + "/Contents/MacOS/Electron"));
    EXPECT_EQ(0644u, modeof(app + "/Contents/Resources/app/package.json"));
  }
}

TEST_F(UnpackTest, OutsideTheAppSkipped) {
  // Neither written nor opened nor counted: their sizes pass the limit and their data is bad.
  auto bad = [](ZipEntry e) {
    // Each forged field would fail an entry inside the app: the checksum does not match, method 12
    // is unsupported and the size is far above the limit.
    e.CRC = 1;
    e.Method = 12;
    return sized(e, std::uint64_t{1} << 40);
  };
  // "/abs" is refused by admit in NameRules but merely skipped here, so the skip has to be decided
  // before the name rules apply. The last directory declares one byte less than the limit;
  // counting even one of the skipped sizes would make the run fail.
  ASSERT_EQ("", unpack({bad(file("README.txt", "r")), bad(file("Other.app/x", "o")),
                        bad(file("Fenly.appx/y", "y")), bad(file("/abs", "a")),
                        bad(file("fenly.app/z", "z")), bad(file("Fenly.app", "n")),
                        sized(dir("Fenly.app/big/"), kSizeLimit - 1)}));
  // Comparing the whole tree, not single paths, also catches a skipped entry that ended up under
  // an unexpected name.
  std::set<std::string> names;
  for (const auto& d : fs::recursive_directory_iterator(Stage)) names.insert(d.path().string());
  EXPECT_EQ((std::set<std::string>{Stage + "/Fenly.app", Stage + "/Fenly.app/big"}), names);
}

TEST_F(UnpackTest, SizeLimit) {
  // The total must stay strictly below the limit: kSizeLimit - 1 is the largest that fits.
  EXPECT_TRUE(fits(0, kSizeLimit - 1));
  EXPECT_FALSE(fits(0, kSizeLimit));
  EXPECT_FALSE(fits(1, ~std::uint64_t{0}));  // no wrap-around to a small total
  EXPECT_FALSE(fits(kSizeLimit - 1, 1));
  // Directories declare sizes too, and they need no data behind them.
  const std::uint64_t half = kSizeLimit / 2;
  // The entry of 1 << 32 bytes has 32 zero low bits, so a size cut to 32 bits would count as 0 and
  // pass. In the last case 1 plus the largest 64-bit value would wrap to 0.
  const struct {
    const char* What;
    std::vector<std::uint64_t> Sizes;
    bool Ok;
  } cases[] = {
      {"one below the limit", {half, half - 1}, true},
      {"exactly the limit", {half, half}, false},
      {"one entry at the limit", {kSizeLimit}, false},
      {"one entry past 32 bits", {std::uint64_t{1} << 32}, false},
      {"a sum that would wrap", {1, ~std::uint64_t{0}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    TempDir fresh;
    Stage = fresh.Path + "/stage";
    std::vector<ZipEntry> entries;
    for (std::uint64_t n : c.Sizes) {
      entries.push_back(sized(dir("Fenly.app/d" + std::to_string(entries.size()) + "/"), n));
    }
    // An empty file adds nothing to the total, so its presence tells only whether unpacking got
    // past all the directories.
    entries.push_back(file("Fenly.app/after"));
    EXPECT_EQ(c.Ok ? "" : kInvalidPackage, unpack(entries));
    EXPECT_EQ(c.Ok, fs::exists(Stage + "/Fenly.app/after"));
  }
}

TEST_F(UnpackTest, KindAndPermission) {
  const std::uint8_t unix = 3, osx = 19, dos = 0, ntfs = 11, vfat = 14, other = 7;
  // Perm is what the entry's attributes say, Created the mode found on disk. Directories come out
  // as 0755; files as 0755 when they have an execute bit or a name ending in lower-case ".exe",
  // otherwise as 0644. So "tool.exe" with 0604 becomes 0755, while "tool.EXE" with 0640 becomes
  // 0644. DOS attributes have no mode: 0x01 takes the write bits away, 0x10 marks a directory. A
  // trailing slash makes a directory even where the mode says regular file.
  const struct {
    std::uint8_t Host;
    std::uint32_t Attrs;
    const char* Name;
    vorn::Kind Is;
    mode_t Perm, Created;
  } cases[] = {
      {unix, 0100700u << 16, "tool", Kind::File, 0700, 0755},
      {unix, 0100600u << 16, "tool", Kind::File, 0600, 0644},
      {unix, 0100640u << 16, "tool.EXE", Kind::File, 0640, 0644},
      {unix, 0100604u << 16, "tool.exe", Kind::File, 0604, 0755},
      {osx, 0100710u << 16, "tool", Kind::File, 0710, 0755},
      {unix, 0107777u << 16, "set-id", Kind::File, 0777, 0755},
      {unix, 0020644u << 16, "device", Kind::File, 0644, 0644},
      {unix, 040700u << 16, "d", Kind::Dir, 0700, 0755},
      {osx, 0120755u << 16, "l", Kind::Link, 0755, 0},
      {dos, 0x20, "tool.exe", Kind::File, 0666, 0755},
      {dos, 0x20, "tool.bin", Kind::File, 0666, 0644},
      {dos, 0x20, "tool.EXE", Kind::File, 0666, 0644},
      {dos, 0x01, "ro.bin", Kind::File, 0444, 0644},
      {ntfs, 0x10, "d", Kind::Dir, 0777, 0755},
      {vfat, 0x11, "d", Kind::Dir, 0555, 0755},
      {other, 0xFFFFFFFF, "x.exe", Kind::File, 0, 0755},
      {other, 0xFFFFFFFF, "x", Kind::File, 0, 0644},
      {unix, 0100644u << 16, "slash/", Kind::Dir, 0644, 0755},
      {dos, 0, "slash/", Kind::Dir, 0666, 0755},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Name) + " from host " + std::to_string(c.Host));
    Entry e;
    e.Name = std::string("Fenly.app/") + c.Name;
    e.Host = c.Host;
    e.Attrs = c.Attrs;
    EXPECT_EQ(c.Is, kind(e));
    EXPECT_EQ(c.Perm, perm(e));
    // A link has no created mode to compare, and its text is covered by LinkTexts.
    if (c.Is == Kind::Link) continue;
    TempDir fresh;
    Stage = fresh.Path + "/stage";
    ZipEntry z = file(e.Name, "data");
    z.Host = c.Host;
    z.Attrs = c.Attrs;
    ASSERT_EQ("", unpack({z}));
    const std::string dest = Stage + "/" + e.Name;
    EXPECT_EQ(c.Created, modeof(dest));
    EXPECT_EQ(c.Is == Kind::Dir, fs::is_directory(dest));
  }
}

TEST_F(UnpackTest, LinksCreatedLast) {
  // The link comes first, its target after it; it exists only once all entries are in.
  const std::string fw = "Fenly.app/Contents/Frameworks/X.framework/";
  // X leads through Current to Versions/A/X, so reading it needs both links and the file, whatever
  // order the archive lists them in.
  ASSERT_EQ("", unpack({link(fw + "Versions/Current", "A"), link(fw + "X", "Versions/Current/X"),
                        file(fw + "Versions/A/X", "binary", 0755),
                        link(fw + "Resources", "Versions/Current/Resources"),
                        file(fw + "Versions/A/Resources/Info.plist", "plist")}));
  EXPECT_EQ("A", readlink(Stage + "/" + fw + "Versions/Current"));
  EXPECT_EQ("binary", slurp(Stage + "/" + fw + "X"));
  EXPECT_EQ("plist", slurp(Stage + "/" + fw + "Resources/Info.plist"));

  // A failure after a link: no link is left behind.
  TempDir fresh;
  Stage = fresh.Path + "/stage";
  // The second name breaks the name rules after the link has been taken in, so the run ends before
  // links are made.
  EXPECT_EQ(kInvalidPackage, unpack({link("Fenly.app/L", "x"), file("Fenly.app/a:b")}));
  EXPECT_EQ("<no link>", readlink(Stage + "/Fenly.app/L"));
}

TEST_F(UnpackTest, LinkTexts) {
  // A text is judged from the link's own directory and may not climb above it. ".." in Contents
  // would still be inside the app but is refused all the same. The last text is 8 bytes long with
  // a NUL after "x", where a C string would end.
  const struct {
    std::string Text;
    bool Ok;
  } cases[] = {
      {"A", true},
      {"A/../B", true},
      {"./x", true},
      {"a//b", true},  // a doubled separator is one, not a new root
      {"../../Resources", false},
      {"/usr/bin", false},
      {"", false},
      {"..", false},
      {"a/../..", false},
      {std::string("x\0/../..", 8), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text);
    TempDir fresh;
    Stage = fresh.Path + "/stage";
    EXPECT_EQ(c.Ok ? "" : kInvalidPackage, unpack({link("Fenly.app/Contents/L", c.Text)}));
    // An accepted text reaches the disk unchanged: "A/../B" is not shortened to "B".
    EXPECT_EQ(c.Ok ? c.Text : "<no link>", readlink(Stage + "/Fenly.app/Contents/L"));
  }
}

TEST_F(UnpackTest, PaddedExtraField) {
  // Two bytes after the last extra-field record, as tools that align entries leave
  // them: too few to be a record, so they are no part of one.
  const std::string padded = std::string("\xfe\xca\x02\x00xy", 6) + std::string(2, '\0');
  auto pad = [&](ZipEntry e) {
    e.Extra = padded;
    return e;
  };
  // Covers a skipped entry, a file, a directory and a link, since the padding must not disturb any
  // of them.
  ASSERT_EQ("", unpack({pad(file("README.txt", "r")), pad(file("Fenly.app/a", "data")),
                        pad(dir("Fenly.app/d/")), pad(link("Fenly.app/l", "a"))}));
  EXPECT_EQ("data", slurp(Stage + "/Fenly.app/a"));
  EXPECT_TRUE(fs::is_directory(Stage + "/Fenly.app/d"));
  EXPECT_EQ("a", readlink(Stage + "/Fenly.app/l"));
  EXPECT_FALSE(fs::exists(Stage + "/README.txt"));
}

TEST_F(UnpackTest, LongLinkTextCut) {
  // Only the first 4096 bytes are read, so the bad CRC-32 and the declared size go
  // unnoticed; the system then refuses a text that long.
  for (std::uint16_t method : {0, 8}) {
    SCOPED_TRACE(method);
    TempDir fresh;
    Stage = fresh.Path + "/stage";
    ZipEntry e = link("Fenly.app/L", std::string(5000, 'a'));
    e.Method = method;
    e.CRC = 1;
    // One byte more than is read: a reader that went on would pass the declared size, as there are
    // 5000 bytes of data.
    e.Size = 4097;
    EXPECT_EQ("symlink " + Stage + "/Fenly.app/L: " + std::strerror(ENAMETOOLONG), unpack({e}));
  }
}

TEST_F(UnpackTest, ExistingNames) {
  // Failures read "operation path: reason", and the path is x in each case. Links wait until the
  // files are in, so a link and a file of the same name fail at symlink in either order, with the
  // file already written.
  const struct {
    const char* What;
    std::vector<ZipEntry> Entries;
    const char* Op;
    const char* Reason;
    const char* Content;  // of the file at x afterwards, if one is there
  } cases[] = {
      {"the same file twice",
       {file("Fenly.app/x", "1"), file("Fenly.app/x", "2")},
       "open",
       "File exists",
       "1"},
      {"a directory, then a file",
       {dir("Fenly.app/x/"), file("Fenly.app/x", "2")},
       "open",
       "File exists",
       nullptr},
      {"a link, then a file",
       {link("Fenly.app/x", "t"), file("Fenly.app/x", "2")},
       "symlink",
       "File exists",
       "2"},
      {"a file, then a link",
       {file("Fenly.app/x", "2"), link("Fenly.app/x", "t")},
       "symlink",
       "File exists",
       "2"},
      {"a file, then a file below it",
       {file("Fenly.app/x", "2"), file("Fenly.app/x/y", "3")},
       "mkdir",
       "Not a directory",
       "2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    TempDir fresh;
    Stage = fresh.Path + "/stage";
    EXPECT_EQ(std::string(c.Op) + " " + Stage + "/Fenly.app/x: " + c.Reason, unpack(c.Entries));
    // Never written through the link: its target does not exist.
    EXPECT_FALSE(fs::exists(Stage + "/Fenly.app/t"));
    if (c.Content) {
      EXPECT_EQ(c.Content, slurp(Stage + "/Fenly.app/x"));
    }
  }
}

TEST_F(UnpackTest, TheStageItself) {
  // "Fenly.app/.." passes the name rules and names the stage.
  EXPECT_EQ("", unpack({dir("Fenly.app/../")}));
  // The message shows the cleaned path, the stage, and not the name as the archive spells it.
  EXPECT_EQ("open " + Stage + ": File exists", unpack({file("Fenly.app/..", "x")}));
  // A link there would replace the stage's place; it is refused before any is made.
  EXPECT_EQ(kInvalidPackage, unpack({link("Fenly.app/..", "Fenly.app")}));
  EXPECT_EQ(std::set<std::string>{}, outside());
}

TEST_F(UnpackTest, BadData) {
  ZipEntry crc = file("Fenly.app/x", "data");
  crc.CRC = 7;
  ZipEntry method = file("Fenly.app/x", "data");
  method.Method = 12;
  ZipEntry longer = file("Fenly.app/x", "data");
  // Four bytes of data against a declared three: the fourth must be reported, not dropped.
  longer.Method = 8;
  longer.Size = 3;
  const struct {
    ZipEntry Entry;
    const char* Want;
  } cases[] = {
      {crc, "bundle.zip: Fenly.app/x: CRC-32 mismatch"},
      {method, "bundle.zip: Fenly.app/x: unsupported method 12"},
      {longer, "bundle.zip: Fenly.app/x: data longer than its declared size"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Want);
    TempDir fresh;
    Stage = fresh.Path + "/stage";
    // Messages begin with the archive's path, which is in Dir although the stage is in fresh.
    EXPECT_EQ(Dir.Path + "/" + c.Want, unpack({c.Entry}));
  }
  EXPECT_EQ(Dir.Path + "/bundle.zip: no end of central directory record", unpack("not a zip"));
}

TEST(Unpack, LinkChains) {
  // These paths need not exist: settle gets the table alone, which maps each link's full path to
  // its text.
  const std::string root = "/s/Fenly.app";
  const std::string fw = root + "/Contents/Frameworks/X.framework";
  // Opening ln follows n links: ln, its predecessors, down to l1, which names a file.
  Links chain{{root + "/l1", "f"}};
  // macOS follows at most 32 links in one lookup.
  for (int i = 2; i <= 32; i++)
    chain[root + "/l" + std::to_string(i)] = "l" + std::to_string(i - 1);
  // ".." applies to where a link leads, not to its spelling. With X naming the app, "X/.." is the
  // app's parent, so Y is out, although cleaning the text alone would give ".". Likewise Self/Self
  // in Contents is still Contents: one ".." reaches the app, which is allowed, a second the stage,
  // which is not. Loops and names that a volume might treat as equal count as leading out.
  const struct {
    const char* What;
    vorn::Links Table;
    std::vector<std::string> Want;
  } cases[] = {
      {"a framework",
       {{fw + "/Versions/Current", "A"},
        {fw + "/X", "Versions/Current/X"},
        {fw + "/Resources", "Versions/Current/Resources"},
        {fw + "/Versions/A/Up", "../Current/Resources/.."},
        {root + "/Contents/Lib", "Helpers/../Frameworks"},
        {root + "/Contents/Top", "./Frameworks/X.framework/X"},
        {root + "/Here", "."}},
       {}},
      {"a link to the app climbed out of",
       {{root + "/X", "."}, {root + "/Y", "X/.."}},
       {root + "/Y"}},
      {"a chain out of the stage",
       {{root + "/X", "."}, {root + "/Y", "X/.."}, {root + "/W", "Y/.."}, {root + "/W/evil", "x"}},
       {root + "/W", root + "/Y"}},
      {"a link to its own directory, climbed once",
       {{root + "/Contents/Self", "."},
        {root + "/Contents/Deep", "Self/Self/.."},
        {root + "/Up", "Contents/Self/.."}},
       {}},
      {"a link to its own directory, climbed twice",
       {{root + "/Contents/Self", "."}, {root + "/Esc", "Contents/Self/Self/../.."}},
       {root + "/Esc"}},
      {"a loop", {{root + "/a", "b"}, {root + "/b", "a/x"}}, {root + "/a", root + "/b"}},
      {"32 links in a row", chain, {}},
      {"a name that differs from a link in case only",
       {{root + "/x", "."}, {root + "/Y", "X/.."}},
       {root + "/Y"}},
      {"'..' after a name the volume may fold", {{root + "/L", "\xc3\xa9/../x"}}, {root + "/L"}},
      {"a link at the app itself", {{root, "."}}, {root}},
      {"a link above the app", {{"/s", "Fenly.app"}}, {"/s"}},
      {"a rooted text", {{root + "/a", "/etc"}}, {root + "/a"}},
      {"doubled separators", {{root + "/a", "b//c"}, {root + "/b", "Contents//"}}, {}},
      {"a rooted text reached through another",
       {{root + "/a", "b/x"}, {root + "/b", "/etc"}},
       {root + "/a", root + "/b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    EXPECT_EQ(c.Want, escaping(c.Table, root));
  }
  // l33 would follow 33 links, one too many. Only it is reported, as the shorter chains keep their
  // length.
  Links longer = chain;
  longer[root + "/l33"] = "l32";
  EXPECT_EQ(std::vector<std::string>{root + "/l33"}, escaping(longer, root));
}

TEST_F(UnpackTest, LinkChainsRefused) {
  // Taken alone, no text here climbs out; only the links together do. The refusal covers the whole
  // set, so even the harmless X is not made.
  EXPECT_EQ(kInvalidPackage, unpack({link("Fenly.app/X", "."), link("Fenly.app/Y", "X/.."),
                                     link("Fenly.app/W", "Y/.."), link("Fenly.app/W/evil", "x")}));
  EXPECT_EQ("<no link>", readlink(Stage + "/Fenly.app/X"));
  EXPECT_EQ(std::set<std::string>{}, outside());
}

TEST_F(UnpackTest, SameAsZip) {
  // A tree zipped by the system's zip, links kept as links, comes back file by file.
  const std::string src = Dir.Path + "/src";
  const std::string app = src + "/Fenly.app";
  // The modes are chosen so that some must change: 0600 and 0444 come back as 0644, and 0700 as
  // 0755.
  spit(app + "/Contents/MacOS/Electron", "#!/bin/sh\n", 0755);
  spit(app + "/Contents/Info.plist", "<plist/>", 0644);
  spit(app + "/Contents/private", "secret", 0600);
  spit(app + "/Contents/owner-only-tool", "tool", 0700);
  spit(app + "/Contents/Resources/app/package.json", "{\"version\":\"1.2.3\"}", 0444);
  spit(app + "/Contents/Frameworks/X.framework/Versions/A/X", std::string(300000, 'x'), 0755);
  fs::create_directories(app + "/Contents/Resources/empty");
  fs::create_directory_symlink("A", app + "/Contents/Frameworks/X.framework/Versions/Current");
  fs::create_symlink("Versions/Current/X", app + "/Contents/Frameworks/X.framework/X");
  fs::create_symlink("missing", app + "/Contents/dangling");
  spit(src + "/README.txt", "not part of the app");
  const std::string cmd =
      "cd '" + src + "' && /usr/bin/zip -qry '" + Dir.Path + "/z.zip' Fenly.app README.txt";
  ASSERT_EQ(0, std::system(cmd.c_str()));
  std::string bytes = slurp(Dir.Path + "/z.zip");
  fs::remove(Dir.Path + "/z.zip");
  ASSERT_EQ("", unpack(bytes));

  const std::string got = Stage + "/Fenly.app";
  std::size_t seen = 0;
  for (const auto& d : fs::recursive_directory_iterator(app)) {
    const std::string rel = d.path().string().substr(app.size());
    SCOPED_TRACE(rel);
    const std::string there = got + rel;
    seen++;
    // This test has to come first, because is_directory follows links and would take
    // Versions/Current for a directory. The iterator itself does not descend through links, so
    // each is seen once.
    if (d.is_symlink()) {
      EXPECT_EQ(readlink(d.path()), readlink(there));
    } else if (d.is_directory()) {
      // symlink_status does not follow, so a link to a directory put in its place would fail here.
      EXPECT_TRUE(fs::is_directory(fs::symlink_status(there)));
      EXPECT_EQ(0755u, modeof(there));
    } else {
      EXPECT_EQ(slurp(d.path()), slurp(there));
      EXPECT_EQ((modeof(d.path()) & 0111) ? 0755u : 0644u, modeof(there));
    }
  }
  // The loop above finds what is missing; comparing the counts finds anything extra in the
  // unpacked tree.
  std::size_t made = 0;
  for (auto it = fs::recursive_directory_iterator(got); it != fs::recursive_directory_iterator();
       ++it) {
    made++;
  }
  EXPECT_EQ(seen, made);
  EXPECT_FALSE(fs::exists(Stage + "/README.txt"));
}

}  // namespace
}  // namespace vorn
