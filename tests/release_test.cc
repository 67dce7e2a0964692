// vorn-release: keys, packing, signing and the checks, run as the release machine runs it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include "base64.h"
#include "fail.h"
#include "files.h"
#include "json.h"
#include "manifest.h"
#include "publish.h"
#include "testing.h"
#include "unpack.h"

namespace fs = std::filesystem;

namespace {

vorn::Ran tool(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
               const std::string& cwd = "") {
  std::vector<std::string> argv{VORN_RELEASE_TOOL};
  argv.insert(argv.end(), args.begin(), args.end());
  return vorn::runprog(argv, env, cwd);
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// installer is what the installer's verification says of manifest and archive: its
// failure message, or "" when it accepts them.
std::string installer(const std::string& manifest, const std::string& archive,
                      const std::string& key) {
  return vorn::panicof([&] {
    vorn::File f;
    if (vorn::Error e = vorn::open(archive, &f)) throw vorn::Panic{*e};
    vorn::verify(f, vorn::slurp(manifest), "darwin-x64", key);
  });
}

// unpacked is the installer's extraction failure for archive, with the directory it
// unpacked into left out, as check reports it.
std::string unpacked(const std::string& archive) {
  vorn::TempDir dir;
  std::string m = vorn::panicof([&] {
    vorn::File f;
    if (vorn::Error e = vorn::open(archive, &f)) throw vorn::Panic{*e};
    vorn::unpack(f, fs::file_size(archive), dir.Path, "Fenly.app");
  });
  for (std::size_t i; (i = m.find(dir.Path + "/")) != std::string::npos;)
    m.erase(i, dir.Path.size() + 1);
  return m;
}

// Release holds a small app bundle: nested directories, modes 0755 and 0644, and a
// framework whose Versions/Current and top-level names are links.
struct Release : testing::Test {
  vorn::TempDir Dir;
  std::string App = Dir.Path + "/Fenly.app";
  std::string Framework = App + "/Contents/Frameworks/X.framework";
  std::string Zip = Dir.Path + "/bundle.zip";
  std::string Manifest = Dir.Path + "/manifest.json";
  std::string Key = Dir.Path + "/test-key.pem";

  void SetUp() override {
    // The time of signing goes in every manifest: fixed, so that two signings of one
    // release come out byte for byte the same however slow the machine.
    ::setenv("SOURCE_DATE_EPOCH", "1798761600", 1);
    vorn::spit(Key, vorn::testkey(), 0600);
    make();
  }
  void TearDown() override { ::unsetenv("SOURCE_DATE_EPOCH"); }

  // make writes the bundle afresh.
  void make() {
    fs::remove_all(App);
    vorn::spit(App + "/Contents/MacOS/Electron", "#!/bin/sh\nexit 0\n", 0755);
    vorn::spit(App + "/Contents/Resources/app/package.json", "{\"version\":\"2.0.0\"}");
    std::string text;
    for (int i = 0; i < 2000; i++) text += "line " + std::to_string(i) + "\n";
    vorn::spit(App + "/Contents/Resources/app/lib/deep/data.txt", text);
    std::string noise;
    for (unsigned x = 1; noise.size() < 4096;) {
      x = x * 1103515245 + 12345;
      noise += static_cast<char>(x >> 16);
    }
    vorn::spit(Framework + "/Versions/A/X", noise, 0755);
    vorn::spit(Framework + "/Versions/A/Resources/Info.plist", "<plist/>\n");
    fs::create_directory_symlink("A", Framework + "/Versions/Current");
    fs::create_symlink("Versions/Current/X", Framework + "/X");
    fs::create_symlink("Versions/Current/Resources", Framework + "/Resources");
  }

  void pack() { ASSERT_EQ(0, tool({"pack", App, Zip}).Status); }
  void sign(const std::string& version = "2.0.0") {
    vorn::Ran r = tool({"sign", "--key", Key, "--version", version, Zip, "-o", Manifest});
    ASSERT_EQ(0, r.Status) << r.Err;
  }
  // zip packs names from Dir with the system zip and the given options.
  void zip(const std::vector<std::string>& options, const std::vector<std::string>& names) {
    std::vector<std::string> argv{"/usr/bin/zip", "-q"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(Zip);
    argv.insert(argv.end(), names.begin(), names.end());
    ASSERT_EQ(0, vorn::runprog(argv, {}, Dir.Path).Status);
  }
};

TEST_F(Release, KeygenMakesAKeyThatSigns) {
  const std::string key = Dir.Path + "/release-key.pem";
  vorn::Ran r = tool({"keygen", key});
  ASSERT_EQ(0, r.Status) << r.Err;
  ASSERT_EQ(61u, r.Out.size());  // the key and a line feed, nothing else
  const std::string pub = r.Out.substr(0, 60);
  std::string der;
  ASSERT_EQ(vorn::none, vorn::unbase64(pub, &der));
  EXPECT_EQ(44u, der.size());

  struct stat st;
  ASSERT_EQ(0, ::stat(key.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  const std::string pem = vorn::slurp(key);
  EXPECT_TRUE(pem.starts_with("-----BEGIN PRIVATE KEY-----\n")) << pem;
  for (const std::string& l : lines(pem)) {
    if (l.starts_with("-----")) continue;
    EXPECT_EQ(std::string::npos, r.Err.find(l)) << "the private key leaked to standard error";
  }

  // The printed key verifies what the key file signs.
  pack();
  ASSERT_EQ(0, tool({"sign", "--key", key, "--version", "2.0.0", Zip, "-o", Manifest}).Status);
  vorn::Ran v = tool({"verify", "--public-key", pub, Manifest, Zip});
  EXPECT_EQ(0, v.Status) << v.Err;
  EXPECT_EQ("2.0.0\n", v.Out);
  EXPECT_EQ("", installer(Manifest, Zip, pub));
  EXPECT_EQ("invalid package", installer(Manifest, Zip, vorn::testpub()));

  // pubkey prints the same key again, from the file or from standard input.
  vorn::Ran again = tool({"pubkey", key});
  EXPECT_EQ(0, again.Status) << again.Err;
  EXPECT_EQ(r.Out, again.Out);
  EXPECT_EQ("", again.Err);
  vorn::Ran piped = vorn::runprog(
      {"/bin/sh", "-c", std::string(VORN_RELEASE_TOOL) + " pubkey - < '" + key + "'"});
  EXPECT_EQ(0, piped.Status) << piped.Err;
  EXPECT_EQ(r.Out, piped.Out);
}

TEST_F(Release, StandardInput) {
  pack();
  sign();
  const std::string tool_path = VORN_RELEASE_TOOL;
  const std::string zip = "'" + Zip + "'", manifest = "'" + Manifest + "'";
  const struct {
    const char* What;
    std::string Command;
    std::string Want;  // standard output
  } cases[] = {
      {"the key to sign with",
       tool_path + " sign --key - --version 2.0.0 " + zip + " < '" + Key + "'",
       vorn::slurp(Manifest)},
      {"an archive to sign, from a pipe",
       "cat " + zip + " | " + tool_path + " sign --key '" + Key + "' --version 2.0.0 -",
       vorn::slurp(Manifest)},
      {"an archive to check, from a pipe", "cat " + zip + " | " + tool_path + " check -",
       "2.0.0\n"},
      {"an archive to verify",
       tool_path + " verify --public-key " + vorn::testpub() + " " + manifest + " - < " + zip,
       "2.0.0\n"},
      {"a manifest to verify",
       tool_path + " verify --public-key " + vorn::testpub() + " - " + zip + " < " + manifest,
       "2.0.0\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    vorn::Ran r = vorn::runprog({"/bin/sh", "-c", c.Command});
    EXPECT_EQ(0, r.Status) << r.Err;
    EXPECT_EQ(c.Want, r.Out);
  }
  // Messages name standard input where they would name the file.
  vorn::Ran r = vorn::runprog({"/bin/sh", "-c", "echo hello | " + tool_path + " check -"});
  EXPECT_EQ(1, r.Status);
  EXPECT_EQ(
      "error: not an archive the installer can read: standard input: no end of central "
      "directory record\n"
      "vorn-release check: the installer would refuse standard input (1 problem)\n",
      r.Err);
}

TEST_F(Release, Version) {
  vorn::Ran r = tool({"--version"});
  EXPECT_EQ(0, r.Status);
  EXPECT_TRUE(r.Out.starts_with("vorn-release ")) << r.Out;
  EXPECT_EQ("", r.Err);
}

TEST_F(Release, InspectTellsWhatAnInstallerCarries) {
  const std::string block =
      std::string(VORN_TEST_INSTALLER) + ":\n  platform key  " + vorn::kPlatform +
      "\n  release key   " + vorn::testpub() +
      "\n  bundle        Fenly.app\n  executable    Contents/MacOS/Electron\n"
      "  version file  Contents/Resources/app/package.json, or package.json in "
      "Contents/Resources/app.asar\n";
  vorn::Ran r = tool({"inspect", "--public-key", vorn::testpub(), VORN_TEST_INSTALLER});
  EXPECT_EQ(0, r.Status) << r.Err;
  EXPECT_EQ(block, r.Out);
  const std::string other = "MCowBQYDK2VwAyEAGb9ECWmEzf6FQbrBZ9w7lshQhqowtrbLDFw4rXAxZuE=";
  r = tool({"inspect", "--public-key", other, VORN_TEST_INSTALLER});
  EXPECT_EQ(1, r.Status);
  EXPECT_EQ("vorn-release inspect: " + std::string(VORN_TEST_INSTALLER) + " (" + vorn::kPlatform +
                ") carries the release key " + vorn::testpub() + ", not " + other + "\n",
            r.Err);
  // A universal binary holds one record a slice.
  const std::string both = Dir.Path + "/universal";
  vorn::spit(both, vorn::slurp(VORN_TEST_INSTALLER) + vorn::slurp(VORN_TEST_INSTALLER));
  r = tool({"inspect", both});
  EXPECT_EQ(0, r.Status) << r.Err;
  EXPECT_EQ(2u, lines(r.Out).size() / 6) << r.Out;
  r = tool({"inspect", VORN_RELEASE_TOOL});
  EXPECT_EQ(1, r.Status);
  EXPECT_EQ("vorn-release inspect: " + std::string(VORN_RELEASE_TOOL) +
                " is not a vorn-install (no build record)\n",
            r.Err);
}

// A weak key is refused wherever the tool takes a public key, and in a build record.
TEST_F(Release, WeakKeysRefused) {
  pack();
  sign();
  const std::string feed = Dir.Path + "/feed";
  for (const auto& w : vorn::weakkeys()) {
    SCOPED_TRACE(w.What);
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"verify", "--public-key", w.Key, Manifest, Zip},
             {"inspect", "--public-key", w.Key, VORN_TEST_INSTALLER},
             {"publish", "--public-key", w.Key, "--feed", feed, Manifest, Zip}}) {
      SCOPED_TRACE(args[0]);
      vorn::Ran r = tool(args);
      EXPECT_EQ(1, r.Status);
      EXPECT_NE(std::string::npos, r.Err.find("--public-key " + w.Key + ": ")) << r.Err;
    }
    const std::string fake = Dir.Path + "/vorn-install";
    vorn::spit(fake,
               std::string(1, '\0') + "vorn-install build record: key=" + w.Key +
                   "; platform=darwin-x64; bundle=Fenly.app;\0",
               0755);
    vorn::Ran r = tool({"inspect", fake});
    EXPECT_EQ(1, r.Status);
    EXPECT_NE(std::string::npos, r.Err.find("carries a release key it cannot use: ")) << r.Err;
  }
  EXPECT_FALSE(fs::exists(feed));
}

TEST_F(Release, KeyFilesThatAreNoReleaseKey) {
  const std::string pub = Dir.Path + "/public.pem", text = Dir.Path + "/notes.txt";
  vorn::spit(pub,
             "-----BEGIN PUBLIC "
             "KEY-----\nMCowBQYDK2VwAyEAjN252PkZFJEkgYK6IlsCVTrqeiceBbmWmwgrJIAnYh4=\n-----END "
             "PUBLIC KEY-----\n");
  vorn::spit(text, "release notes\n");
  const struct {
    std::string File, Want;
  } cases[] = {
      {pub,
       ": a public key, not the release key; the release key is the private key file that "
       "vorn-release keygen wrote"},
      {text, ": not a release key (a PEM private key file, as vorn-release keygen writes it)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.File);
    vorn::Ran r = tool({"pubkey", c.File});
    EXPECT_EQ(1, r.Status);
    EXPECT_EQ("vorn-release pubkey: " + c.File + c.Want + "\n", r.Err);
    pack();
    r = tool({"sign", "--key", c.File, "--version", "2.0.0", Zip, "-o", Manifest});
    EXPECT_EQ(1, r.Status);
    EXPECT_EQ("vorn-release sign: " + c.File + c.Want + "\n", r.Err);
  }
}

TEST_F(Release, KeygenNeverOverwrites) {
  const std::string taken = Dir.Path + "/taken.pem", planted = Dir.Path + "/planted.pem";
  const std::string target = Dir.Path + "/target";
  vorn::spit(taken, "precious");
  fs::create_symlink(target, planted);  // dangling: creating through it would make target
  for (const std::string& path : {taken, planted}) {
    SCOPED_TRACE(path);
    vorn::Ran r = tool({"keygen", path});
    EXPECT_EQ(1, r.Status);
    EXPECT_EQ("", r.Out);
    EXPECT_EQ("vorn-release keygen: open " + path + ": File exists\n", r.Err);
  }
  EXPECT_EQ("precious", vorn::slurp(taken));
  EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
}

TEST_F(Release, PackedAndSignedReleaseVerifies) {
  pack();
  sign();
  vorn::Ran r = tool({"verify", "--public-key", vorn::testpub(), Manifest, Zip});
  EXPECT_EQ(0, r.Status) << r.Err;
  EXPECT_EQ("2.0.0\n", r.Out);
  EXPECT_EQ("", r.Err);
  EXPECT_EQ("", installer(Manifest, Zip, vorn::testpub()));

  // The signed description is exactly the release text, and standard output holds the
  // same manifest as -o.
  vorn::Envelope envelope;
  ASSERT_EQ(vorn::none, vorn::decode(vorn::slurp(Manifest), &envelope));
  const std::string bytes = vorn::slurp(Zip);
  std::string text = vorn::releasetext("2.0.0", static_cast<std::int64_t>(bytes.size()),
                                       vorn::sha256hex(bytes), vorn::kIntelPlatform);
  text.pop_back();
  EXPECT_EQ(text + ",\"Released\":\"2027-01-01T00:00:00Z\"}", envelope.Payload);
  vorn::Ran out = tool({"sign", "--key", Key, "--version", "2.0.0", Zip});
  EXPECT_EQ(0, out.Status) << out.Err;
  EXPECT_EQ(vorn::slurp(Manifest), out.Out);

  vorn::Ran c = tool({"check", Zip, "--version", "2.0.0"});
  EXPECT_EQ(0, c.Status) << c.Err;
  EXPECT_EQ("2.0.0\n", c.Out);
  EXPECT_EQ("vorn-release check: the installer accepts " + Zip + ", version \"2.0.0\"\n", c.Err);
}

// What a release says about itself is signed beside its version, shown by verify, and
// changes nothing for the installer.
TEST_F(Release, SignCarriesWhatAReleaseSaysAboutItself) {
  pack();
  const std::string notes = Dir.Path + "/notes.txt";
  vorn::spit(notes, "Faster sync.\nFixes the \"lost draft\" bug.\n");
  vorn::Ran s = tool({"sign", "--key", Key, "--version", "2.0.0", Zip, "-o", Manifest, "--notes",
                      notes, "--minimum-system", "12.0", "--critical", "--channel", "beta"});
  ASSERT_EQ(0, s.Status) << s.Err;
  vorn::Envelope envelope;
  vorn::Details d;
  ASSERT_EQ(vorn::none, vorn::decode(vorn::slurp(Manifest), &envelope));
  ASSERT_EQ(vorn::none, vorn::decode(envelope.Payload, &d));
  EXPECT_EQ("Faster sync.\nFixes the \"lost draft\" bug.\n", d.Notes);
  EXPECT_EQ("12.0", d.MinimumSystemVersion);
  EXPECT_TRUE(d.Critical);
  EXPECT_EQ("beta", d.Channel);
  EXPECT_EQ("2027-01-01T00:00:00Z", d.Released);
  EXPECT_EQ("", installer(Manifest, Zip, vorn::testpub()));
  vorn::Ran v = tool({"verify", "--public-key", vorn::testpub(), Manifest, Zip});
  EXPECT_EQ(0, v.Status) << v.Err;
  EXPECT_EQ("2.0.0\n", v.Out);
  EXPECT_EQ(
      "vorn-release verify: 2.0.0, channel beta, critical, for macOS 12.0 or later, released "
      "2027-01-01T00:00:00Z\nvorn-release verify: notes:\nFaster sync.\nFixes the \"lost draft\" "
      "bug.\n\n",
      v.Err);

  // Notes that are not text, or too long, are not signed.
  const struct {
    std::string Text;
    const char* Want;
  } bad[] = {
      {std::string(16 * 1024 + 1, 'x'), "16385 bytes of notes; at most 16384"},
      {"caf\xe9", "the notes are not UTF-8 text"},
  };
  for (const auto& c : bad) {
    vorn::spit(notes, c.Text);
    vorn::Ran r = tool({"sign", "--key", Key, "--version", "2.0.0", Zip, "--notes", notes});
    EXPECT_EQ(1, r.Status);
    EXPECT_NE(std::string::npos, r.Err.find(c.Want)) << r.Err;
  }
}

TEST_F(Release, SignDescribesSeveralPlatforms) {
  pack();
  const std::string other = Dir.Path + "/other.zip";
  vorn::spit(App + "/Contents/Resources/extra.txt", "only in the other archive");
  ASSERT_EQ(0, tool({"pack", App, other}).Status);
  vorn::Ran r = tool({"sign", "--key", Key, "--version", "2.0.0", "--platform", "darwin-x64=" + Zip,
                      "--platform=darwin-arm64=" + other, "-o", Manifest});
  ASSERT_EQ(0, r.Status) << r.Err;
  const struct {
    const char* Platform;
    std::string Archive;
    int WantStatus;
    const char* WantOut;
    std::string WantErr;
  } cases[] = {{"darwin-x64", Zip, 0, "2.0.0\n", ""},
               {"darwin-arm64", other, 0, "2.0.0\n", ""},
               {"darwin-x64", other, 1, "",
                "vorn-release verify: " + other + ": size mismatch: the archive has " +
                    std::to_string(fs::file_size(other)) + " bytes, the manifest says " +
                    std::to_string(fs::file_size(Zip)) + "\n"},
               {"windows-x64", Zip, 1, "",
                "vorn-release verify: " + Manifest +
                    ": no archive for platform \"windows-x64\" (the manifest has darwin-arm64, "
                    "darwin-x64)\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Platform) + " " + c.Archive);
    vorn::Ran v = tool(
        {"verify", "--public-key", vorn::testpub(), Manifest, c.Archive, "--platform", c.Platform});
    EXPECT_EQ(c.WantStatus, v.Status);
    EXPECT_EQ(c.WantOut, v.Out);
    EXPECT_EQ(c.WantErr, v.Err);
    // The installer's view of the darwin-x64 rows is unchanged.
    if (std::string_view(c.Platform) == "darwin-x64") {
      EXPECT_EQ(c.WantStatus == 0 ? "" : vorn::kInvalidPackage,
                installer(Manifest, c.Archive, vorn::testpub()));
    }
  }
}

TEST_F(Release, PackIsStableAndKeepsLinksAndModes) {
  pack();
  // Other times, the same tree: the same bytes.
  const std::string again = Dir.Path + "/again.zip";
  for (const auto& e : fs::recursive_directory_iterator(App)) {
    if (!e.is_symlink()) fs::last_write_time(e.path(), fs::file_time_type::clock::now());
  }
  ASSERT_EQ(0, tool({"pack", App, again}).Status);
  EXPECT_EQ(vorn::slurp(Zip), vorn::slurp(again));

  vorn::Ran list = vorn::runprog({"/usr/bin/unzip", "-Z1", Zip});
  ASSERT_EQ(0, list.Status) << list.Err;
  std::vector<std::string> names = lines(list.Out);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  for (const std::string& n : names) EXPECT_TRUE(n.starts_with("Fenly.app/")) << n;

  const std::string out = Dir.Path + "/out";
  ASSERT_EQ(0, vorn::runprog({"/usr/bin/unzip", "-q", Zip, "-d", out}).Status);
  const struct {
    const char* Path;
    mode_t Mode;       // file or directory permission, or 0 for a link
    const char* Link;  // the link's text
  } cases[] = {
      {"Contents/MacOS/Electron", 0755, ""},
      {"Contents/Resources/app/package.json", 0644, ""},
      {"Contents/Resources/app/lib/deep", 0755, ""},
      {"Contents/Resources/app/lib/deep/data.txt", 0644, ""},
      {"Contents/Frameworks/X.framework/Versions/A/X", 0755, ""},
      {"Contents/Frameworks/X.framework/Versions/Current", 0, "A"},
      {"Contents/Frameworks/X.framework/X", 0, "Versions/Current/X"},
      {"Contents/Frameworks/X.framework/Resources", 0, "Versions/Current/Resources"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Path);
    const std::string got = out + "/Fenly.app/" + c.Path, want = App + "/" + c.Path;
    struct stat st;
    ASSERT_EQ(0, ::lstat(got.c_str(), &st));
    if (c.Mode == 0) {
      ASSERT_TRUE(S_ISLNK(st.st_mode));
      EXPECT_EQ(c.Link, fs::read_symlink(got).string());
      continue;
    }
    EXPECT_EQ(c.Mode, st.st_mode & 0777);
    if (S_ISREG(st.st_mode)) {
      EXPECT_EQ(vorn::slurp(want), vorn::slurp(got));
    }
  }

  // Text shrinks and is deflated; noise would not, and is stored.
  const struct {
    const char* Name;
    const char* Method;
  } methods[] = {{"Fenly.app/Contents/Resources/app/lib/deep/data.txt", " defN "},
                 {"Fenly.app/Contents/Frameworks/X.framework/Versions/A/X", " stor "}};
  for (const auto& m : methods) {
    vorn::Ran info = vorn::runprog({"/usr/bin/unzip", "-Z", Zip, m.Name});
    EXPECT_NE(std::string::npos, info.Out.find(m.Method)) << info.Out;
  }
}

TEST_F(Release, PackRefusesWhatTheInstallerRefuses) {
  const std::string c = App + "/Contents";
  const struct {
    const char* Defect;
    std::function<void()> Make;
    std::string Want;  // standard error
  } cases[] = {
      {"an absolute link", [&] { fs::create_symlink("/usr/bin", c + "/MacOS/tool"); },
       "link \"Fenly.app/Contents/MacOS/tool\" -> \"/usr/bin\" is absolute; the installer accepts "
       "only relative links"},
      {"a link that climbs out", [&] { fs::create_symlink("../../outside", c + "/up"); },
       "link \"Fenly.app/Contents/up\" -> \"../../outside\" climbs above its own directory; the "
       "installer accepts only links that stay below the directory they are in"},
      {"a package's command link, as npm makes them",
       [&] {
         const std::string m = c + "/Resources/app/node_modules";
         vorn::spit(m + "/tool/cli.js", "x");
         fs::create_directories(m + "/.bin");
         fs::create_symlink("../tool/cli.js", m + "/.bin/tool");
       },
       "link \"Fenly.app/Contents/Resources/app/node_modules/.bin/tool\" -> \"../tool/cli.js\" "
       "climbs above its own directory; the installer accepts only links that stay below the "
       "directory they are in"},
      {"a link that climbs out through another",
       [&] {
         fs::create_symlink(".", c + "/here");
         fs::create_symlink("Contents/here/../../outside", App + "/away");
       },
       "link \"Fenly.app/away\" -> \"Contents/here/../../outside\" leads out of the bundle "
       "through other links"},
      {"a pipe", [&] { ASSERT_EQ(0, ::mkfifo((c + "/pipe").c_str(), 0644)); },
       "\"Fenly.app/Contents/pipe\" is not a directory, regular file or link; the installer "
       "cannot carry it"},
      {"a backslash", [&] { vorn::spit(c + "/a\\b", "x"); },
       "name \"Fenly.app/Contents/a\\\\b\" holds a backslash, which the installer refuses"},
      {"\"../\" inside a name", [&] { vorn::spit(c + "/x../notes.txt", "x"); },
       "name \"Fenly.app/Contents/x../notes.txt\" holds \"../\", which the installer refuses "
       "anywhere in a name"},
      {"names that differ in case",
       [&] {
         vorn::spit(c + "/Resources/README", "x");
         vorn::spit(c + "/Resources/readme", "x");
       },
       "\"Fenly.app/Contents/Resources/README\" and \"Fenly.app/Contents/Resources/readme\" "
       "differ only in letter case; on a volume that ignores case, as macOS volumes do, they are "
       "one name"},
      {"an executable that cannot run", [&] { ::chmod((c + "/MacOS/Electron").c_str(), 0644); },
       "Fenly.app/Contents/MacOS/Electron will be installed without execute permission; macOS "
       "cannot launch it, so the trial fails and every update rolls back"},
      {"no package.json and no app.asar", [&] { fs::remove_all(c + "/Resources/app"); },
       "Fenly.app/Contents/Resources/app/package.json is missing, and so is "
       "Fenly.app/Contents/Resources/app.asar; the installer reads the version from one of them"},
      {"a package.json the installer cannot decode",
       [&] {
         vorn::spit(c + "/Resources/app/package.json",
                    "{\"version\":\"2.0.0\",\"files\":[\"main.js\"]}");
       },
       "Fenly.app/Contents/Resources/app/package.json: json: cannot decode array into Files at "
       "offset 27; the installer reads the member \"files\" as its own and cannot decode it: "
       "remove or rename it"},
      {"an app.asar without package.json",
       [&] {
         fs::remove_all(c + "/Resources/app");
         vorn::spit(c + "/Resources/app.asar",
                    vorn::asarbytes(R"({"files":{"main.js":{"size":0,"offset":"0"}}})", ""));
       },
       "Fenly.app/Contents/Resources/app.asar: asar header: no \"package.json\" at the root"},
      {"every problem, not only the first",
       [&] {
         fs::remove(c + "/MacOS/Electron");
         fs::create_symlink("/usr/bin", c + "/MacOS/tool");
         vorn::spit(c + "/a:b", "x");
       },
       "link \"Fenly.app/Contents/MacOS/tool\" -> \"/usr/bin\" is absolute; the installer accepts "
       "only relative links\n"
       "vorn-release pack: name \"Fenly.app/Contents/a:b\" holds a colon, which the installer "
       "refuses\n"
       "vorn-release pack: Fenly.app/Contents/MacOS/Electron is missing; the installer requires "
       "it"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.Defect);
    make();
    row.Make();
    const std::string resources = App + "/Contents/Resources";
    if (fs::exists(resources + "/readme") &&
        fs::equivalent(resources + "/README", resources + "/readme"))
      continue;  // a volume that ignores case (as macOS's do) made one file of the two names
    vorn::Ran r = tool({"pack", App, Zip});
    EXPECT_EQ(1, r.Status);
    EXPECT_EQ("vorn-release pack: " + row.Want + "\n", r.Err);
    for (const auto& e : fs::directory_iterator(Dir.Path))
      EXPECT_FALSE(e.path().filename().string().starts_with("bundle.zip")) << e.path();
  }
  // The top folder is the tree's own name, and the installer unpacks only one.
  make();
  const std::string other = Dir.Path + "/Other.app";
  fs::rename(App, other);
  vorn::Ran r = tool({"pack", other, Zip});
  EXPECT_EQ(1, r.Status);
  EXPECT_EQ(
      "vorn-release pack: the top folder is \"Other.app\"; the installer unpacks only "
      "\"Fenly.app/\"\n",
      r.Err);
  EXPECT_FALSE(fs::exists(Zip));
}

TEST_F(Release, VerifyNamesTheReason) {
  const std::string other = Dir.Path + "/other.pem";
  ASSERT_EQ(0, tool({"keygen", other}).Status);
  // A manifest signed by the fixture key over a payload of our own.
  auto resign = [&](const std::function<std::string(std::int64_t, std::string)>& payload) {
    const std::string b = vorn::slurp(Zip);
    vorn::spit(Manifest, vorn::signedmanifest(
                             payload(static_cast<std::int64_t>(b.size()), vorn::sha256hex(b))));
  };
  const struct {
    const char* Defect;
    std::function<void()> Make;
    std::string Installer;  // what the installer says
    std::function<std::string()> Want;
  } cases[] = {
      {"one byte of the archive changed",
       [&] {
         std::string b = vorn::slurp(Zip);
         b[b.size() / 2] ^= 1;
         vorn::spit(Zip, b);
       },
       vorn::kInvalidPackage,
       [&] {
         return Zip + ": digest mismatch: the archive's SHA-256 is " +
                vorn::sha256hex(vorn::slurp(Zip)) + ", the manifest says \"" +
                vorn::sha256hex(vorn::slurp(Dir.Path + "/good.zip")) + "\"";
       }},
      {"another size",
       [&] {
         resign([](std::int64_t n, std::string d) {
           return vorn::releasetext("2.0.0", n - 1, d, vorn::kIntelPlatform);
         });
       },
       vorn::kInvalidPackage,
       [&] {
         const std::size_t n = vorn::slurp(Zip).size();
         return Zip + ": size mismatch: the archive has " + std::to_string(n) +
                " bytes, the manifest says " + std::to_string(n - 1);
       }},
      {"no archive for this platform",
       [&] {
         resign([](std::int64_t n, std::string d) {
           return "{\"Version\":\"2.0.0\",\"Files\":{\"linux-x64\":{\"Size\":" + std::to_string(n) +
                  ",\"SHA256\":\"" + d + "\"}}}";
         });
       },
       vorn::kInvalidPackage,
       [&] {
         return Manifest + ": no archive for platform \"darwin-x64\" (the manifest has linux-x64)";
       }},
      {"signed with another key",
       [&] {
         ASSERT_EQ(
             0, tool({"sign", "--key", other, "--version", "2.0.0", Zip, "-o", Manifest}).Status);
       },
       vorn::kInvalidPackage,
       [&] {
         return Manifest +
                ": the signature does not verify with this public key: the manifest was signed "
                "with another key, or changed after it was signed";
       }},
      {"the signed version edited",
       [&] {
         std::string m = vorn::slurp(Manifest);
         m.replace(m.find("2.0.0"), 5, "2.0.1");
         vorn::spit(Manifest, m);
       },
       vorn::kInvalidPackage,
       [&] {
         return Manifest +
                ": the signature does not verify with this public key: the manifest was signed "
                "with another key, or changed after it was signed";
       }},
      {"a manifest that is not JSON", [&] { vorn::spit(Manifest, "{\"Payload\":"); },
       "json: unexpected end of input",
       [&] { return Manifest + ": not a manifest: json: unexpected end of input"; }},
      {"a payload of the wrong shape",
       [&] { resign([](std::int64_t, std::string) { return "{\"Files\":[]}"; }); },
       "json: cannot decode array into Files at offset 9",
       [&] {
         return Manifest +
                ": the signed release description: json: cannot decode array into Files at "
                "offset 9";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Defect);
    pack();
    sign();
    fs::copy_file(Zip, Dir.Path + "/good.zip", fs::copy_options::overwrite_existing);
    c.Make();
    EXPECT_EQ(c.Installer, installer(Manifest, Zip, vorn::testpub()));
    vorn::Ran r = tool({"verify", "--public-key", vorn::testpub(), Manifest, Zip});
    EXPECT_EQ(1, r.Status);
    EXPECT_EQ("", r.Out);
    EXPECT_EQ("vorn-release verify: " + c.Want() + "\n", r.Err);
  }
  // Swapped arguments: the archive where the manifest goes.
  pack();
  sign();
  vorn::Ran r = tool({"verify", "--public-key", vorn::testpub(), Zip, Manifest});
  EXPECT_EQ(1, r.Status);
  EXPECT_EQ("vorn-release verify: " + Zip +
                ": not a manifest (json: invalid character 'P' at offset 0): it is a ZIP archive; "
                "give MANIFEST first, then BUNDLE.zip\n",
            r.Err);
}

TEST_F(Release, VerifyTakesThePublicKeyInEveryForm) {
  pack();
  sign();
  const std::string pub = Dir.Path + "/release.pub";
  vorn::spit(pub, vorn::testpub() + "\n");
  std::string der;
  ASSERT_EQ(vorn::none, vorn::unbase64(vorn::testpub(), &der));
  std::string pem =
      "-----BEGIN PUBLIC KEY-----\n" + vorn::testpub() + "\n-----END PUBLIC KEY-----\n";
  const std::string pempath = Dir.Path + "/release-pub.pem";
  vorn::spit(pempath, pem);
  for (const std::string& key : {vorn::testpub(), pub, pem, pempath}) {
    SCOPED_TRACE(key);
    vorn::Ran r = tool({"verify", "--public-key", key, Manifest, Zip});
    EXPECT_EQ(0, r.Status) << r.Err;
    EXPECT_EQ("2.0.0\n", r.Out);
  }
  const std::string text = Dir.Path + "/notes.txt";
  vorn::spit(text, "release notes\n");
  const struct {
    std::string Key;
    std::string Want;
  } wrong[] = {
      {Key,
       "--public-key " + Key +
           ": a PEM file, but not a public key; vorn-release pubkey prints the public key of a "
           "release key"},
      {Dir.Path + "/missing.pub",
       "--public-key " + Dir.Path + "/missing.pub: no such file, and not base64 key text either"},
      {text, "--public-key " + text +
                 ": not a public key (the base64 key text, a file holding it, or a PEM public "
                 "key): base64: illegal data at offset 7"},
      {"MCowBQYDK2VwAyEA",
       "--public-key MCowBQYDK2VwAyEA: parse public key: "},  // the rest is libcrypto's
  };
  for (const auto& w : wrong) {
    SCOPED_TRACE(w.Key);
    vorn::Ran r = tool({"verify", "--public-key", w.Key, Manifest, Zip});
    EXPECT_EQ(1, r.Status);
    EXPECT_EQ("", r.Out);
    EXPECT_TRUE(r.Err.starts_with("vorn-release verify: " + w.Want)) << r.Err;
  }
}

#ifdef VORN_FAULTS
TEST_F(Release, SignSignsTheBytesItChecked) {
  // The archive is rewritten once it was checked, just before it is hashed: what is
  // signed must still be the archive that was checked.
  pack();
  const std::string checked = vorn::slurp(Zip);
  vorn::spit(Dir.Path + "/change", "not the archive that was checked");
  std::vector<std::string> env;
  for (char** e = environ; *e; e++) env.push_back(*e);
  for (const std::string& e : {std::string("LD_PRELOAD=") + VORN_FAULTS,
                               std::string("ASAN_OPTIONS=verify_asan_link_order=0"),
                               "VORN_FAULT_WRITE=" + Zip + " 0 " + Dir.Path + "/change",
                               std::string("VORN_FAULT_WRITE_WHEN=rewind")})
    env.push_back(e);
  vorn::Ran r = tool({"sign", "--key", Key, "--version", "2.0.0", Zip, "-o", Manifest}, env);
  EXPECT_EQ(0, r.Status) << r.Err;
  EXPECT_NE(checked, vorn::slurp(Zip)) << "the archive was not rewritten";
  vorn::Envelope envelope;
  ASSERT_EQ(vorn::none, vorn::decode(vorn::slurp(Manifest), &envelope));
  EXPECT_NE(std::string::npos, envelope.Payload.find(vorn::sha256hex(checked))) << envelope.Payload;
}
#endif

TEST_F(Release, SignRefusesWhatTheInstallerRefuses) {
  const struct {
    const char* Defect;
    std::function<void()> Make;  // writes Zip
    const char* Version;
    std::vector<std::string> Want;  // the reasons
  } cases[] = {
      {"another version in package.json",
       [&] { pack(); },
       "2.0.1",
       {"version mismatch: package.json has \"2.0.0\", the release is \"2.0.1\""}},
      {"a text file",
       [&] { vorn::spit(Zip, "release notes\n"); },
       "2.0.0",
       {"not an archive the installer can read: " + std::string("@ZIP") +
        ": no end of central directory record"}},
      {"a link that leads out",
       [&] {
         fs::create_symlink("../../..", App + "/Contents/up");
         zip({"-ryX"}, {"Fenly.app"});
       },
       "2.0.0",
       {"link \"Fenly.app/Contents/up\" -> \"../../..\" climbs above its own directory; the "
        "installer accepts only links that stay below the directory they are in"}},
      {"an executable that cannot run",
       [&] {
         ::chmod((App + "/Contents/MacOS/Electron").c_str(), 0644);
         fs::remove(App + "/Contents/Resources/app/package.json");
         zip({"-ryX"}, {"Fenly.app"});
       },
       "2.0.0",
       {"Fenly.app/Contents/MacOS/Electron will be installed without execute permission; macOS "
        "cannot launch it, so the trial fails and every update rolls back",
        "Fenly.app/Contents/Resources/app/package.json is missing, and so is "
        "Fenly.app/Contents/Resources/app.asar; the installer reads the version from one of them"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Defect);
    make();
    fs::remove(Zip);
    c.Make();
    vorn::Ran r = tool({"sign", "--key", Key, "--version", c.Version, Zip, "-o", Manifest});
    EXPECT_EQ(1, r.Status);
    EXPECT_EQ("", r.Out);
    std::string want;
    for (std::string w : c.Want) {
      if (std::size_t at = w.find("@ZIP"); at != std::string::npos) w.replace(at, 4, Zip);
      want += "vorn-release sign: " + Zip + ": " + w + "\n";
    }
    want += "vorn-release sign: nothing signed: the installer would refuse 1 archive\n";
    EXPECT_EQ(want, r.Err);
    EXPECT_FALSE(fs::exists(Manifest));
  }
}

// The version is read one way only: check and pack refuse a version folder that a Mac's
// volume finds under another spelling, and package.json members that Electron and the
// installer read apart.
TEST_F(Release, VersionReadOneWayOnly) {
  const std::string res = App + "/Contents/Resources";
  const struct {
    const char* What;
    std::function<void()> Make;
    std::string Want;
  } cases[] = {
      {"App/ beside app.asar",
       [&] {
         fs::remove_all(res + "/app");
         vorn::spit(res + "/App/package.json", "{\"version\":\"1.0.0\"}");
         vorn::spit(res + "/app.asar", vorn::asarpackage("{\"version\":\"2.0.0\"}"));
       },
       "\"Fenly.app/Contents/Resources/App\" stands where the installer looks for "
       "\"Fenly.app/Contents/Resources/app\", spelt otherwise: on a volume that ignores letter "
       "case and Unicode normalisation, as macOS volumes do, the app's version is read through "
       "it. Spell it \"app\""},
      {"resources/ beside Resources/",
       [&] { vorn::spit(App + "/Contents/resources/app/package.json", "{\"version\":\"1.0.0\"}"); },
       "\"Fenly.app/Contents/resources\" stands where the installer looks for "
       "\"Fenly.app/Contents/Resources\", spelt otherwise"},
      {"VERSION beside version",
       [&] {
         vorn::spit(res + "/app/package.json", "{\"version\":\"1.0.0\",\"VERSION\":\"2.0.0\"}");
       },
       "Fenly.app/Contents/Resources/app/package.json: \"version\" and \"VERSION\" are one "
       "member to the installer, which reads the last of them, and apart to Electron, which "
       "reads \"version\" alone: keep only \"version\""},
      {"verſion and Version beside version",
       [&] {
         vorn::spit(res + "/app/package.json",
                    "{\"Version\":\"2.0.0\",\"version\":\"2.0.0\",\"ver\u017Fion\":\"2.0.0\"}");
       },
       "Fenly.app/Contents/Resources/app/package.json: \"Version\", \"version\" and "
       "\"ver\u017Fion\" are one member"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    make();
    c.Make();
    fs::remove(Zip);
    zip({"-ryX"}, {"Fenly.app"});
    vorn::Ran r = tool({"check", Zip, "--version", "2.0.0"});
    EXPECT_EQ(1, r.Status);
    EXPECT_NE(std::string::npos, r.Err.find("error: " + c.Want)) << r.Err;
    fs::remove(Zip);
    r = tool({"pack", App, Zip});
    EXPECT_EQ(1, r.Status);
    EXPECT_NE(std::string::npos, r.Err.find("vorn-release pack: " + c.Want)) << r.Err;
    EXPECT_FALSE(fs::exists(Zip));
  }
}

// An archive is named as it was given, folder and all.
TEST_F(Release, ArchiveErrorsNameThePathGiven) {
  vorn::spit(Dir.Path + "/sub/bad.zip", "not an archive\n");
  for (const std::string& path : {std::string("sub/bad.zip"), std::string("/dev/null")}) {
    SCOPED_TRACE(path);
    vorn::Ran r = tool({"check", path}, {}, Dir.Path);
    EXPECT_EQ(1, r.Status);
    EXPECT_EQ("error: not an archive the installer can read: " + path +
                  ": no end of central directory record\n"
                  "vorn-release check: the installer would refuse " +
                  path + " (1 problem)\n",
              r.Err);
  }
}

// built is the tests' installer with its build record rewritten: each field given
// replaces the one it was built with, and one given as "-" is left out.
std::string built(const std::map<std::string, std::string>& change) {
  std::map<std::string, std::string> f{{"key", vorn::testpub()},
                                       {"platform", vorn::kPlatform},
                                       {"bundle", vorn::kBundleName},
                                       {"executable", vorn::kExecutable},
                                       {"version-file", vorn::kVersionFile},
                                       {"asar", vorn::kAsarFile}};
  for (const auto& [k, v] : change) f[k] = v;
  std::string record = "vorn-install build record: key=" + f["key"] + ";";
  for (const char* k : {"platform", "bundle", "executable", "version-file", "asar"})
    if (f[k] != "-") record += std::string(" ") + k + "=" + f[k] + ";";
  std::string bytes = vorn::slurp(VORN_TEST_INSTALLER);
  const std::size_t at = bytes.find("vorn-install build record: key=");
  EXPECT_NE(std::string::npos, at);
  bytes.replace(at, bytes.find('\0', at) - at, record);
  return bytes;
}

// What the release ships installs the release after it: sign refuses a shipped installer
// that could not, and a platform no installer takes.
TEST_F(Release, SignChecksTheShippedInstaller) {
  const std::string rotation = vorn::slurp(std::string(VORN_TESTDATA) + "/rotation-key.pub");
  const std::string b = rotation.substr(0, rotation.find_first_of("\r\n"));
  const std::string c = "MCowBQYDK2VwAyEAGb9ECWmEzf6FQbrBZ9w7lshQhqowtrbLDFw4rXAxZuE=";
  const std::string x64 = "darwin-x64", arm = "darwin-arm64";
  const std::string plist =
      "<plist><dict>\n<key>LSMinimumSystemVersion</key>\n<string>10.15</string></dict></plist>\n";
  const std::string shipped = "Contents/Resources/vorn-install";
  const struct {
    const char* What;
    std::string Installer;  // "" ships none; "->TEXT" ships a link to TEXT
    std::vector<std::string> Args;
    std::string Want;  // a line of standard error; "" for a release that is signed
  } cases[] = {
      {"built for this app", built({{"platform", x64}}), {"--platform", x64}, ""},
      {"built for other names",
       built({{"platform", x64}, {"bundle", "MyApp.app"}, {"executable", "Contents/MacOS/MyApp"}}),
       {"--platform", x64},
       "its " + shipped +
           " (darwin-x64) was built for bundle MyApp.app, executable "
           "Contents/MacOS/MyApp, version file Contents/Resources/app/package.json; this app has "
           "bundle Fenly.app, executable Contents/MacOS/Electron, version file "
           "Contents/Resources/app/package.json: every update after this release would fail"},
      {"no slice for the platform",
       built({{"platform", x64}}),
       {"--platform", arm},
       "its " + shipped +
           " has a slice for darwin-x64, not for darwin-arm64, the platform this "
           "archive is signed for"},
      {"a universal one",
       built({{"platform", x64}}) + built({{"platform", arm}}),
       {"--platform", arm},
       ""},
      {"a record without its platform",
       built({{"platform", "-"}}),
       {"--platform", x64},
       "its " + shipped + " has a slice for (none), not for darwin-x64"},
      {"a platform no installer has",
       "",
       {"--platform", "darwin-arm46"},
       "platform darwin-arm46: no vorn-install selects it"},
      {"another platform, with its installer",
       built({{"platform", "linux-x64"}}),
       {"--platform", "linux-x64"},
       ""},
      {"a script",
       "#!/bin/sh\nexec true\n",
       {"--platform", x64},
       "its " + shipped + " has no build record: it is no vorn-install"},
      {"a link",
       "->app/package.json",
       {"--platform", x64},
       "its " + shipped + " has no build record: it is no vorn-install"},
      {"a slice of another key",
       built({{"platform", x64}}) + built({{"platform", arm}, {"key", b}}),
       {"--platform", x64},
       "its " + shipped + " (darwin-arm64) carries the release key " + b +
           ", not the signing key's"},
      {"a bridge",
       built({{"platform", x64}, {"key", b}}) + built({{"platform", arm}, {"key", b}}),
       {"--platform", x64, "--bridge"},
       ""},
      {"a bridge that leaves a slice on the old key",
       built({{"platform", x64}}) + built({{"platform", arm}, {"key", b}}),
       {"--platform", x64, "--bridge"},
       "--bridge: its " + shipped + " (darwin-x64) still carries the signing key"},
      {"a bridge to two keys",
       built({{"platform", x64}, {"key", b}}) + built({{"platform", arm}, {"key", c}}),
       {"--platform", x64, "--bridge"},
       "--bridge: its " + shipped + " (darwin-arm64) carries the new key " + c + ", another than " +
           b},
      {"a bridge to no key",
       built({{"platform", x64}, {"key", ""}}),
       {"--platform", x64, "--bridge"},
       "--bridge: its " + shipped + " (darwin-x64) carries no release key"},
      {"a bridge to a weak key",
       built({{"platform", x64}, {"key", vorn::weakkeys()[2].Key}}),
       {"--platform", x64, "--bridge"},
       "--bridge: its " + shipped + " (darwin-x64) carries a release key it cannot use"},
      {"a bridge without an installer",
       "",
       {"--platform", x64, "--bridge"},
       "--bridge, but it ships no " + shipped + " with the new key"},
      {"a minimum below the app's",
       "",
       {"--platform", x64, "--minimum-system", "10.13"},
       "--minimum-system 10.13 is older than the macOS 10.15 its Info.plist asks for"},
      {"the app's minimum", "", {"--platform", x64, "--minimum-system", "10.15"}, ""},
      {"a minimum below the installer's",
       built({{"platform", arm}}),
       {"--platform", arm, "--minimum-system", "10.15.7"},
       "--minimum-system 10.15.7 is older than macOS 11.0, the oldest its vorn-install "
       "(darwin-arm64) runs on"},
      {"the installer's minimum",
       built({{"platform", arm}}),
       {"--platform", arm, "--minimum-system", "11.0"},
       ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.What);
    make();
    vorn::spit(App + "/Contents/Info.plist", plist);
    const std::string at = App + "/" + shipped;
    if (k.Installer.starts_with("->"))
      fs::create_symlink(k.Installer.substr(2), at);
    else if (!k.Installer.empty())
      vorn::spit(at, k.Installer, 0755);
    fs::remove(Zip);
    zip({"-ryX"}, {"Fenly.app"});
    fs::remove(Manifest);
    std::vector<std::string> args{"sign", "--key", Key, "--version", "2.0.0"};
    args.insert(args.end(), k.Args.begin(), k.Args.end());
    args.insert(args.end(), {Zip, "-o", Manifest});
    vorn::Ran r = tool(args);
    if (k.Want.empty()) {
      EXPECT_EQ(0, r.Status) << r.Err;
      EXPECT_TRUE(fs::exists(Manifest));
      continue;
    }
    EXPECT_EQ(1, r.Status);
    EXPECT_NE(std::string::npos, r.Err.find("vorn-release sign: " + Zip + ": " + k.Want)) << r.Err;
    EXPECT_EQ(std::string::npos, r.Err.find("map::at")) << r.Err;
    EXPECT_FALSE(fs::exists(Manifest));
  }
}

// A manifest signed by other means for a platform no installer selects is not published:
// the index would point at a release nobody can take.
TEST_F(Release, PublishRefusesAPlatformNoInstallerSelects) {
  pack();
  const std::string archive = vorn::slurp(Zip), feed = Dir.Path + "/feed";
  vorn::spit(Manifest, vorn::signedmanifest(
                           vorn::releasetext("2.0.0", static_cast<std::int64_t>(archive.size()),
                                             vorn::sha256hex(archive), "darwin-arm46")));
  vorn::Ran r = tool({"publish", "--public-key", vorn::testpub(), "--feed", feed, "--new-feed",
                      Manifest, "--platform", "darwin-arm46=" + Zip});
  EXPECT_EQ(1, r.Status);
  EXPECT_NE(std::string::npos,
            r.Err.find(Zip + ": platform darwin-arm46: no vorn-install selects it"))
      << r.Err;
  EXPECT_FALSE(fs::exists(feed + "/latest.json"));
}

// sign's output never replaces what it reads, and is written whole or not at all.
TEST_F(Release, SignWritesItsManifestApart) {
  pack();
  const std::string key = vorn::slurp(Key), archive = vorn::slurp(Zip);
  const std::string link = Dir.Path + "/link", notes = Dir.Path + "/notes.txt";
  vorn::spit(notes, "notes\n");
  fs::create_symlink(Key, link);
  for (const std::string& out : {Key, Zip, link, notes}) {
    SCOPED_TRACE(out);
    vorn::Ran r =
        tool({"sign", "--key", Key, "--version", "2.0.0", "--notes", notes, Zip, "-o", out});
    EXPECT_EQ(2, r.Status);
    EXPECT_NE(std::string::npos, r.Err.find("-o " + out + " is one of the files signed or read"))
        << r.Err;
  }
  EXPECT_EQ(key, vorn::slurp(Key));
  EXPECT_EQ(archive, vorn::slurp(Zip));
  // A link at the output is replaced by the manifest, not followed.
  const std::string victim = Dir.Path + "/victim", out = Dir.Path + "/out.json";
  vorn::spit(victim, "untouched");
  fs::create_symlink(victim, out);
  vorn::Ran r = tool({"sign", "--key", Key, "--version", "2.0.0", Zip, "-o", out});
  ASSERT_EQ(0, r.Status) << r.Err;
  EXPECT_EQ("untouched", vorn::slurp(victim));
  EXPECT_FALSE(fs::is_symlink(out));
  EXPECT_EQ("", installer(out, Zip, vorn::testpub()));
  EXPECT_EQ(std::vector<std::string>{"out.json"}, [&] {
    std::vector<std::string> left;  // no temporary file stays behind
    for (const auto& e : fs::directory_iterator(Dir.Path))
      if (e.path().filename().string().find("out.json") != std::string::npos)
        left.push_back(e.path().filename());
    return left;
  }());
}

// The time of signing is a time Released can tell, or sign refuses it.
TEST_F(Release, SignRefusesATimeOfSigningOutOfRange) {
  pack();
  for (const char* epoch : {"253402300800", "99999999999999999", "-1", "12x", "soon", " 1"}) {
    SCOPED_TRACE(epoch);
    vorn::Ran r = tool({"sign", "--key", Key, "--version", "2.0.0", Zip, "-o", Manifest},
                       {std::string("SOURCE_DATE_EPOCH=") + epoch});
    EXPECT_EQ(1, r.Status);
    EXPECT_EQ("vorn-release sign: SOURCE_DATE_EPOCH=" + std::string(epoch) +
                  " is not a time of signing: want the seconds since 1970-01-01T00:00:00Z, from "
                  "0 to 253402300799 (the end of the year 9999)\n",
              r.Err);
    EXPECT_FALSE(fs::exists(Manifest));
  }
  vorn::Ran r = tool({"sign", "--key", Key, "--version", "2.0.0", Zip, "-o", Manifest},
                     {"SOURCE_DATE_EPOCH=253402300799"});
  ASSERT_EQ(0, r.Status) << r.Err;
  EXPECT_NE(std::string::npos, vorn::slurp(Manifest).find("9999-12-31T23:59:59Z"));
}

TEST_F(Release, CheckReportsEveryProblem) {
  // A hostile tree packed by the system zip, which keeps links as they are; the name
  // with "../" is patched in afterwards, as no file system holds it.
  const std::string c = App + "/Contents";
  fs::create_symlink("/etc", c + "/abs");
  fs::create_symlink("../../..", c + "/up");
  fs::create_symlink(".", c + "/here");
  fs::create_symlink("Contents/here/../../outside", App + "/away");
  vorn::spit(c + "/ab/evil", "x");
  vorn::spit(Dir.Path + "/README", "read me\n");
  zip({"-ryD"}, {"Fenly.app", "README"});
  std::string bytes = vorn::slurp(Zip);
  for (std::size_t i; (i = bytes.find("Contents/ab/evil")) != std::string::npos;)
    bytes.replace(i, 16, "Contents/../evil");
  vorn::spit(Zip, bytes);

  vorn::Ran r = tool({"check", Zip, "--version", "3.0.0"});
  EXPECT_EQ(1, r.Status);
  EXPECT_EQ("", r.Out);
  const std::vector<std::string> got = lines(r.Err);
  const std::set<std::string> want = {
      "error: name \"Fenly.app/Contents/../evil\" holds \"../\", which the installer refuses "
      "anywhere in a name",
      "error: link \"Fenly.app/Contents/abs\" -> \"/etc\" is absolute; the installer accepts only "
      "relative links",
      "error: link \"Fenly.app/Contents/up\" -> \"../../..\" climbs above its own directory; the "
      "installer accepts only links that stay below the directory they are in",
      "error: link \"Fenly.app/away\" -> \"Contents/here/../../outside\" leads out of the bundle "
      "through other links",
      "error: version mismatch: package.json has \"2.0.0\", the release is \"3.0.0\"",
      "note: \"README\" is outside Fenly.app/ and will be skipped",
      "vorn-release check: the installer would refuse " + Zip + " (5 problems)",
  };
  EXPECT_EQ(want, std::set<std::string>(got.begin(), got.end())) << r.Err;
  EXPECT_EQ(want.size(), got.size()) << r.Err;
}

TEST_F(Release, CheckRejectsWhatExtractionRejects) {
  const std::string tmp = Dir.Path + "/tmp";
  fs::create_directory(tmp);
  vorn::Release release;
  const std::string bad = *vorn::decode("{\"version\":", &release);
  const struct {
    const char* Defect;
    std::function<void()> Tree;     // changes the tree before it is packed
    std::function<void()> Archive;  // changes the archive afterwards
    const char* Version;
    std::function<std::vector<std::string>()> Want;  // the errors
  } cases[] = {
      {"a byte of deflated data changed", [] {},
       [&] {
         const std::string data = "Fenly.app/Contents/Resources/app/lib/deep/data.txt";
         std::string b = vorn::slurp(Zip);
         b[b.find(data) + data.size() + 40] ^= 0x55;
         vorn::spit(Zip, b);
       },
       "2.0.0", [&] { return std::vector<std::string>{unpacked(Zip)}; }},
      {"no executable", [&] { fs::remove(App + "/Contents/MacOS/Electron"); }, [] {}, "2.0.0",
       [] {
         return std::vector<std::string>{
             "Fenly.app/Contents/MacOS/Electron is missing; the installer requires it"};
       }},
      {"package.json not JSON",
       [&] { vorn::spit(App + "/Contents/Resources/app/package.json", "{\"version\":"); }, [] {},
       "2.0.0",
       [&] {
         return std::vector<std::string>{"Fenly.app/Contents/Resources/app/package.json: " + bad};
       }},
      {"another version", [] {}, [] {}, "2.0.1",
       [] {
         return std::vector<std::string>{
             "version mismatch: package.json has \"2.0.0\", the release is \"2.0.1\""};
       }},
      {"an executable without execute permission",
       [&] { ::chmod((App + "/Contents/MacOS/Electron").c_str(), 0644); }, [] {}, "2.0.0",
       [] {
         return std::vector<std::string>{
             "Fenly.app/Contents/MacOS/Electron will be installed without execute permission; "
             "macOS cannot launch it, so the trial fails and every update rolls back"};
       }},
      {"an executable reached through a link, without execute permission",
       [&] {
         fs::rename(App + "/Contents/MacOS", App + "/Contents/Bin");
         ::chmod((App + "/Contents/Bin/Electron").c_str(), 0600);
         fs::create_symlink("Bin", App + "/Contents/MacOS");
       },
       [] {}, "2.0.0",
       [] {
         return std::vector<std::string>{
             "Fenly.app/Contents/MacOS/Electron will be installed without execute permission; "
             "macOS cannot launch it, so the trial fails and every update rolls back"};
       }},
      {"names that differ only in letter case",
       [&] {
         vorn::spit(App + "/Contents/Resources/Icon.icns", "a");
         vorn::spit(App + "/Contents/Resources/icon.icns", "b");
       },
       [] {}, "2.0.0",
       [] {
         return std::vector<std::string>{
             "\"Fenly.app/Contents/Resources/Icon.icns\" and \"Fenly.app/Contents/Resources/"
             "icon.icns\" differ only in letter case; on a volume that ignores case, as macOS "
             "volumes do, they are one name"};
       }},
      {"app.asar that lies about its package.json",
       [&] {
         fs::remove_all(App + "/Contents/Resources/app");
         vorn::spit(App + "/Contents/Resources/app.asar",
                    vorn::asarbytes(R"({"files":{"package.json":{"size":99,"offset":"0"}}})",
                                    "{\"version\":\"2.0.0\"}"));
       },
       [] {}, "2.0.0",
       [] {
         return std::vector<std::string>{
             "Fenly.app/Contents/Resources/app.asar: asar: \"package.json\" lies past the end of "
             "the archive"};
       }},
      {"app.asar of another version, its package.json after 300 KB of other files",
       [&] {
         fs::remove_all(App + "/Contents/Resources/app");
         const std::string big(300 * 1024, 'x');
         vorn::spit(App + "/Contents/Resources/app.asar",
                    vorn::asarbytes(R"({"files":{"big":{"size":307200,"offset":"0"},)"
                                    R"("package.json":{"size":19,"offset":"307200"}}})",
                                    big + "{\"version\":\"2.0.1\"}"));
       },
       [] {}, "2.0.0",
       [] {
         return std::vector<std::string>{
             "version mismatch: package.json has \"2.0.1\", the release is \"2.0.0\""};
       }},
      {"neither package.json nor app.asar",
       [&] { fs::remove_all(App + "/Contents/Resources/app"); }, [] {}, "2.0.0",
       [] {
         return std::vector<std::string>{
             "Fenly.app/Contents/Resources/app/package.json is missing, and so is "
             "Fenly.app/Contents/Resources/app.asar; the installer reads the version from one of "
             "them"};
       }},
      {"package.json with npm's files list",
       [&] {
         vorn::spit(App + "/Contents/Resources/app/package.json",
                    "{\"version\":\"2.0.0\",\"files\":[\"main.js\"]}");
       },
       [] {}, "2.0.0",
       [] {
         return std::vector<std::string>{
             "Fenly.app/Contents/Resources/app/package.json: json: cannot decode array into Files "
             "at offset 27; the installer reads the member \"files\" as its own and cannot decode "
             "it: remove or rename it"};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Defect);
    make();
    c.Tree();
    // Packed by another tool: pack itself refuses some of these trees.
    fs::remove(Zip);
    zip({"-ryX"}, {"Fenly.app"});
    c.Archive();
    vorn::Ran r = tool({"check", Zip, "--version", c.Version}, {"TMPDIR=" + tmp});
    EXPECT_EQ(1, r.Status);
    EXPECT_EQ("", r.Out);
    std::string want;
    for (const std::string& e : c.Want()) want += "error: " + e + "\n";
    want += "vorn-release check: the installer would refuse " + Zip + " (1 problem)\n";
    EXPECT_EQ(want, r.Err);
    EXPECT_TRUE(fs::is_empty(tmp)) << "the dry run's directory was left behind";
  }
}

TEST_F(Release, AppAsarPacksChecksAndSigns) {
  // An app folder packed by Electron's own packer, as its packagers do by default.
  fs::remove_all(App + "/Contents/Resources/app");
  fs::copy_file(VORN_TESTDATA "/app.asar", App + "/Contents/Resources/app.asar");
  pack();
  vorn::Ran r = tool({"check", Zip, "--version", "2.0.0"});
  EXPECT_EQ(0, r.Status) << r.Err;
  EXPECT_EQ("2.0.0\n", r.Out);
  sign();
  EXPECT_EQ("", installer(Manifest, Zip, vorn::testpub()));
}

TEST_F(Release, CheckWarnsAboutPackagingMistakes) {
  // The system zip without -y follows links: Versions/Current becomes a copy.
  vorn::spit(App + "/Contents/Resources/._icon.icns", "AppleDouble");
  vorn::spit(App + "/Contents/MacOS/helper", "#!/bin/sh\n", 0644);
  zip({"-r"}, {"Fenly.app"});
  const std::string tmp = Dir.Path + "/tmp";
  fs::create_directory(tmp);
  vorn::Ran r = tool({"check", Zip}, {"TMPDIR=" + tmp});
  EXPECT_EQ(0, r.Status) << r.Err;
  EXPECT_EQ("2.0.0\n", r.Out);
  const std::vector<std::string> got = lines(r.Err);
  const std::set<std::string> want = {
      "warning: \"Fenly.app/Contents/Resources/._icon.icns\" is an AppleDouble file (extended "
      "attributes packed as a file); pack the bundle without them",
      "warning: \"Fenly.app/Contents/MacOS/helper\" will be installed without execute "
      "permission; macOS cannot launch it",
      "warning: \"Fenly.app/Contents/Frameworks/X.framework\": Versions/Current is a copied "
      "directory, not a link (the zip tool followed the framework's links); pack with "
      "vorn-release pack",
      "vorn-release check: the installer accepts " + Zip +
          ", version \"2.0.0\", but see the warnings above",
  };
  EXPECT_EQ(want, std::set<std::string>(got.begin(), got.end())) << r.Err;
  EXPECT_EQ(want.size(), got.size()) << r.Err;
  EXPECT_TRUE(fs::is_empty(tmp)) << "the dry run's directory was left behind";
}

TEST_F(Release, CheckAdvisesByWhoPackedIt) {
  // A framework whose Versions/Current is a folder in the tree itself: pack keeps it as
  // it is, so the advice is to mend the tree, not to pack with pack.
  const std::string fw = App + "/Contents/Frameworks/Y.framework";
  vorn::spit(fw + "/Versions/A/Y", "y");
  vorn::spit(fw + "/Versions/Current/Y", "y");
  pack();
  vorn::Ran r = tool({"check", Zip});
  EXPECT_EQ(0, r.Status) << r.Err;
  EXPECT_NE(
      std::string::npos,
      r.Err.find("warning: \"Fenly.app/Contents/Frameworks/Y.framework\": Versions/Current is "
                 "a copied directory, not a link (it is one in the tree that was packed); "
                 "make it a link to the version's folder and pack again\n"))
      << r.Err;
}

TEST_F(Release, CheckStrictAndJson) {
  vorn::spit(App + "/Contents/Resources/._icon.icns", "AppleDouble");
  vorn::spit(Dir.Path + "/README", "read me\n");
  zip({"-ryX"}, {"Fenly.app", "README"});
  const std::string warning =
      "\"Fenly.app/Contents/Resources/._icon.icns\" is an AppleDouble file (extended attributes "
      "packed as a file); pack the bundle without them";
  const std::string note = "\"README\" is outside Fenly.app/ and will be skipped";

  vorn::Ran strict = tool({"check", "--strict", Zip});
  EXPECT_EQ(1, strict.Status);
  EXPECT_EQ("", strict.Out);
  // Only the warning makes it fail: the installer itself would accept it.
  EXPECT_EQ("error: " + warning + "\nnote: " + note + "\nvorn-release check: " + Zip +
                " would be refused under --strict (1 problem)\n",
            strict.Err);

  // Each verdict with its rule's code and the member it is about; valid UTF-8 whatever
  // the names hold; a file that is not there is told in the JSON too.
  const auto finding = [](const std::string& rule, const std::string& path,
                          const std::string& text) {
    return "{\"rule\":" + vorn::quote(rule) + ",\"path\":" + vorn::quote(path) +
           ",\"message\":" + vorn::quote(text) + "}";
  };
  const std::string icon = "Fenly.app/Contents/Resources/._icon.icns";
  const std::string bad = Dir.Path + "/bad\xe9.zip", missing = Dir.Path + "/missing.zip";
  fs::copy_file(Zip, bad);
  const struct {
    std::vector<std::string> Args;
    int Status;
    std::string Out;
  } cases[] = {
      {{"check", "--json", Zip},
       0,
       "{\"archive\":" + vorn::quote(Zip) +
           ",\"accepted\":true,\"version\":\"2.0.0\",\"errors\":[],\"warnings\":[" +
           finding("appledouble", icon, warning) + "],\"notes\":[" +
           finding("outside-app", "README", note) + "]}\n"},
      {{"check", "--json", "--strict", Zip, "--version", "2.0.1"},
       1,
       "{\"archive\":" + vorn::quote(Zip) +
           ",\"accepted\":false,\"version\":\"2.0.0\",\"errors\":[" +
           finding("version-mismatch", "Fenly.app/Contents/Resources/app/package.json",
                   "version mismatch: package.json has \"2.0.0\", the release is \"2.0.1\"") +
           "," + finding("appledouble", icon, warning) + "],\"warnings\":[],\"notes\":[" +
           finding("outside-app", "README", note) + "]}\n"},
      {{"check", "--json", bad},
       0,
       "{\"archive\":" + vorn::quote(Dir.Path + "/bad\\xe9.zip") +
           ",\"accepted\":true,\"version\":\"2.0.0\",\"errors\":[],\"warnings\":[" +
           finding("appledouble", icon, warning) + "],\"notes\":[" +
           finding("outside-app", "README", note) + "]}\n"},
      {{"check", "--json", missing},
       1,
       "{\"archive\":" + vorn::quote(missing) +
           ",\"accepted\":false,\"version\":\"\",\"errors\":[" +
           finding("other", "", "open " + missing + ": No such file or directory") +
           "],\"warnings\":[],\"notes\":[]}\n"},
  };
  for (const auto& c : cases) {
    vorn::Ran r = tool(c.Args);
    EXPECT_EQ(c.Status, r.Status);
    EXPECT_EQ(c.Out, r.Out);
    EXPECT_EQ("", r.Err);
  }
}

// The versions a feed can offer are the host library's: strict semantic versions.
TEST(Semver, AsTheHostLibraryReadsThem) {
  for (const char* v : {"0.0.0", "1.0.0", "10.20.30", "1.0.0-0", "1.0.0-alpha", "2.0.0-beta.11",
                        "1.0.0-x-y.7.z", "1.0.0-0a", "99999999999999999999.0.0"}) {
    EXPECT_TRUE(vorn::semver(v)) << v;
  }
  for (const char* v : {"", "1", "1.0", "1.0.0.0", "01.0.0", "1.01.0", "1.0.0-01", "1.0.0-",
                        "1.0.0-a..b", "1.0.0+build", "v1.0.0", "1.0.0-a/b", " 1.0.0", "-1.0.0"}) {
    EXPECT_FALSE(vorn::semver(v)) << v;
  }
  EXPECT_TRUE(vorn::semver("1.0.0-" + std::string(250, 'a')));
  EXPECT_FALSE(vorn::semver("1.0.0-" + std::string(251, 'a')));
}

TEST_F(Release, UsageErrors) {
  const struct {
    std::vector<std::string> Args;
    const char* Want;  // first line of standard error
  } cases[] = {
      {{}, "usage: vorn-release COMMAND [ARGS]"},
      {{"frob"}, "vorn-release: unknown command frob"},
      {{"keygen"}, "vorn-release keygen: needs exactly one KEYFILE"},
      {{"keygen", "a", "b"}, "vorn-release keygen: needs exactly one KEYFILE"},
      {{"pack", "Fenly.app"}, "vorn-release pack: needs APP_DIR and OUT.zip"},
      {{"sign", "--version", "1", "b.zip"}, "vorn-release sign: missing --key KEYFILE"},
      {{"sign", "--key", "k", "b.zip"}, "vorn-release sign: missing --version V"},
      {{"sign", "--key", "k", "--version", "1"}, "vorn-release sign: no archive to sign"},
      {{"sign", "--key", "k", "--version", "1", "--version", "2", "b.zip"},
       "vorn-release sign: option --version given more than once"},
      {{"sign", "--key", "k", "--version", "1", "--platform", "a=x.zip", "--platform", "a=y.zip"},
       "vorn-release sign: platform a given twice"},
      {{"sign", "--key", "k", "--version", "1", "--platform", "a"},
       "vorn-release sign: --platform a names no BUNDLE.zip"},
      {{"sign", "--key"}, "vorn-release sign: option --key needs a value"},
      {{"verify", "m.json", "b.zip"}, "vorn-release verify: missing --public-key KEY"},
      {{"verify", "--public-key", "K", "m.json"},
       "vorn-release verify: needs MANIFEST and BUNDLE.zip"},
      {{"check"}, "vorn-release check: needs exactly one BUNDLE.zip"},
      {{"check", "b.zip", "--lenient"}, "vorn-release check: unknown option --lenient"},
      {{"pubkey"}, "vorn-release pubkey: needs exactly one KEYFILE"},
      {{"verify", "--public-key", "-", "-", "b.zip"},
       "vorn-release verify: standard input can be read only once"},
      {{"sign", "--key", "-", "--version", "1", "-"},
       "vorn-release sign: standard input can be read only once"},
      {{"sign", "--key", "k", "--version", "1.0.0", "b.zip", "--minimum-system", "twelve"},
       "vorn-release sign: --minimum-system twelve is not a macOS version such as 12.0 or 10.15.7"},
      {{"sign", "--key", "k", "--version", "1.0.0", "b.zip", "--channel", "Beta 2"},
       "vorn-release sign: --channel Beta 2 cannot name a channel: lower-case letters, digits, . _ "
       "-, at most 32"},
      {{"sign", "--key", "k", "--version", "1.0", "b.zip"},
       "vorn-release sign: --version 1.0 is not a semantic version: want MAJOR.MINOR.PATCH, "
       "optionally followed by -PRERELEASE, such as 1.4.0 or 2.0.0-beta.1"},
  };
  for (const auto& c : cases) {
    std::string trace;
    for (const auto& a : c.Args) trace += a + " ";
    SCOPED_TRACE(trace);
    vorn::Ran r = tool(c.Args);
    EXPECT_EQ(2, r.Status);
    EXPECT_EQ("", r.Out);
    EXPECT_EQ(c.Want, lines(r.Err).at(0));
  }
  for (const char* command : {"--help", "keygen", "pubkey", "pack", "sign", "verify", "check"}) {
    SCOPED_TRACE(command);
    vorn::Ran r =
        std::string_view(command) == "--help" ? tool({command}) : tool({command, "--help"});
    EXPECT_EQ(0, r.Status);
    EXPECT_TRUE(r.Out.starts_with("usage: vorn-release ")) << r.Out;
    EXPECT_EQ("", r.Err);
  }
}

}  // namespace
