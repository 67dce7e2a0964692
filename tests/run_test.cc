// The installer as the host runs it: invocation, location and package checks.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "testing.h"

namespace fs = std::filesystem;

namespace {

// Sandbox is a host's view: an installed bundle and an update directory holding a copy
// of the test installer.
struct Sandbox {
  // Root comes first because members are initialized in declaration order and the paths below are
  // built from Root.Path, UpdateDir also from Id. Destroying the sandbox removes the whole
  // directory through TempDir.
  vorn::TempDir Root;
  // 32 hex digits in mixed case: writing them all in capitals gives the same bytes but no longer
  // the directory's name, which one row of the test relies on.
  std::string Id = "0123456789abcdef0123456789ABCDEF";
  std::string UpdateDir = Root.Path + "/vorn-" + Id;
  std::string Installer = UpdateDir + "/vorn-install";
  std::string Installed = Root.Path + "/apps/Fenly.app";

  Sandbox() {
    fs::create_directories(UpdateDir);
    fs::copy_file(VORN_TEST_INSTALLER, Installer);
    vorn::spit(Installed + "/Contents/MacOS/Electron", "#!/bin/sh\nexit 0\n", 0755);
    vorn::spit(Installed + "/Contents/Resources/app/package.json", "{\"version\":\"1.0.0\"}");
  }

  vorn::Ran run(const std::vector<std::string>& args) {
    std::vector<std::string> argv{Installer};
    argv.insert(argv.end(), args.begin(), args.end());
    return vorn::runprog(argv);
  }

  // tree lists every path below the root, to show that a failure changed nothing.
  std::vector<std::string> tree() {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(Root.Path)) out.push_back(e.path());
    // Directory iteration has no fixed order, so two listings of the same tree compare equal only
    // once sorted.
    std::sort(out.begin(), out.end());
    return out;
  }
};

// firstline is the panic line of a failed run.
std::string firstline(const std::string& err) { return err.substr(0, err.find('\n')); }

// expand replaces @B (installed bundle), @I (update id) and @U (update directory).
std::string expand(std::string text, const Sandbox& s) {
  for (auto [mark, value] : {std::pair{"@B", s.Installed}, {"@I", s.Id}, {"@U", s.UpdateDir}}) {
    // The search starts from the beginning after each replacement, so the loop ends only if a
    // value does not contain its own mark. In "@B/.." the two characters @B give way to the bundle
    // path and "/.." stays.
    for (std::size_t at; (at = text.find(mark)) != std::string::npos;) text.replace(at, 2, value);
  }
  return text;
}

}  // namespace

// Every row must end the same way: exit status 2, nothing on standard output, the expected panic
// line first on standard error, and the same paths on disk as before. The row with "rel", "short"
// and "abc" also fixes an order of checks: the process id is reported although the other arguments
// are wrong too.
TEST(Run, RejectsInvocation) {
  const struct {
    const char* Defect;
    std::vector<std::string> Args;
    // Null leaves the sandbox as built; otherwise it alters the sandbox before the installer
    // starts.
    std::function<void(Sandbox&)> Setup;
    // The text after "panic: ", with its marks still to be expanded.
    std::string Want;
  } cases[] = {
      {"no arguments", {}, nullptr, "invalid package"},
      {"four arguments", {"@B", "@I", "1", "x"}, nullptr, "invalid package"},
      {"process id not a number, other arguments wrong too",
       {"rel", "short", "abc"},
       nullptr,
       "invalid process id \"abc\": not a decimal integer"},
      {"process id with a space",
       {"@B", "@I", " 12"},
       nullptr,
       "invalid process id \" 12\": not a decimal integer"},
      {"process id beyond 64 bits",
       {"@B", "@I", "9223372036854775808"},
       nullptr,
       "invalid process id \"9223372036854775808\": out of the 64-bit range"},
      {"31-character id",
       {"@B", "0123456789abcdef0123456789ABCDE", "1"},
       nullptr,
       "invalid package"},
      {"relative bundle path", {"apps/Fenly.app", "@I", "1"}, nullptr, "invalid package"},
      {"id with a g",
       {"@B", "0123456789abcdefg123456789ABCDEF", "1"},
       nullptr,
       "hex: invalid character 'g' at offset 16"},
      {"id in another case than the directory",
       {"@B", "0123456789ABCDEF0123456789ABCDEF", "-1"},
       nullptr,
       "invalid package"},
      {"bundle with another name", {"@B/..", "@I", "1"}, nullptr, "invalid package"},
      {"bundle without its executable",
       {"@B", "@I", "1"},
       [](Sandbox& s) { fs::remove(s.Installed + "/Contents/MacOS/Electron"); },
       "invalid package"},
      {"executable a dangling link",
       {"@B", "@I", "1"},
       [](Sandbox& s) {
         fs::remove(s.Installed + "/Contents/MacOS/Electron");
         fs::create_symlink("missing", s.Installed + "/Contents/MacOS/Electron");
       },
       "invalid package"},
      {"update directory with another name",
       {"@B", "@I", "1"},
       [](Sandbox& s) {
         // UpdateDir keeps the old path after this, so Installer is set by hand to where the
         // program now lies.
         fs::rename(s.UpdateDir, s.Root.Path + "/update");
         s.Installer = s.Root.Path + "/update/vorn-install";
       },
       "invalid package"},
      {"launched through a link placed elsewhere",
       {"@B", "@I", "1"},
       [](Sandbox& s) {
         fs::create_symlink(s.Installer, s.Root.Path + "/vorn-install");
         s.Installer = s.Root.Path + "/vorn-install";
       },
       "invalid package"},
      // 0 and below name process groups, never the host: refused before anything is read.
      {"host process id 0", {"@B", "@I", "0"}, nullptr, "invalid package"},
      {"host process id -1", {"@B", "@I", "-1"}, nullptr, "invalid package"},
      {"host process id -9223372036854775808",
       {"@B", "@I", "-9223372036854775808"},
       nullptr,
       "invalid package"},
      {"no manifest",
       {"@B", "@I", "+1"},
       nullptr,
       "open @U/manifest.json: No such file or directory"},
      {"no archive",
       {"@B", "@I", "1"},
       [](Sandbox& s) { vorn::spit(s.UpdateDir + "/manifest.json", "{}"); },
       "open @U/bundle.zip: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Defect);
    Sandbox s;
    if (c.Setup) c.Setup(s);
    std::vector<std::string> args;
    for (const auto& a : c.Args) args.push_back(expand(a, s));
    // Taken after Setup, so the setup's own changes are not counted against the installer.
    const auto before = s.tree();
    vorn::Ran ran = s.run(args);
    // A child that could not be spawned gives -1 and one killed by a signal more than 128, so
    // neither can pass for a refusal.
    EXPECT_EQ(2, ran.Status);
    EXPECT_EQ("", ran.Out);
    // Messages can name sandbox paths, so the expected text is expanded like the arguments.
    EXPECT_EQ("panic: " + expand(c.Want, s), firstline(ran.Err));
    EXPECT_EQ(before, s.tree());
  }
}
