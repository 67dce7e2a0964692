// Whole updates: the test installer run by a stand-in host against stand-in versions.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "update.h"

namespace fs = std::filesystem;

TEST(Update, Installs) {
  const vorn::Scenario cases[] = {
      {.Name = "healthy trial", .WantLaunches = {"new id"}},
      {.Name = "run by a relative path", .Relative = true, .WantLaunches = {"new id"}},
      {.Name = "inherited trial variable replaced",
       .Env = {"VORN_TRIAL=stale"},
       .WantLaunches = {"new id"}},
      {.Name = "stale healthy marker",
       .NewBehaviour = "",
       .Setup = [](vorn::Update& u) { vorn::spit(u.UpdateDir + "/healthy", ""); },
       .WantLaunches = {"new id"}},
      {.Name = "stale commit marker",
       .Setup = [](vorn::Update& u) { vorn::spit(u.UpdateDir + "/commit", ""); },
       .Host = "true",
       .WantLaunches = {"new id"}},
      {.Name = "an OpenSSL configuration with only the null provider",
       // Read, it would leave no code that verifies Ed25519; it is not read.
       .Setup =
           [](vorn::Update& u) {
             vorn::spit(u.UpdateDir + "/openssl.cnf",
                        "openssl_conf = init\n[init]\nproviders = providers\n"
                        "[providers]\nnull = null\n[null]\nactivate = 1\n");
           },
       .Env = {"OPENSSL_CONF=@U/openssl.cnf"},
       .WantLaunches = {"new id"}},
      {.Name = "app packed into app.asar",
       .Prepare =
           [](vorn::Update& u) {
             fs::remove_all(u.New + "/Contents/Resources/app");
             vorn::spit(u.New + "/Contents/Resources/app.asar",
                        vorn::asarpackage("{\"name\":\"fenly\",\"version\":\"2.0.0\"}"));
           },
       .WantLaunches = {"new id"}},
      {.Name = "stale ready marker truncated",
       .Setup = [](vorn::Update& u) { vorn::spit(u.UpdateDir + "/ready", "stale"); },
       .WantLaunches = {"new id"}},
  };
  for (const auto& c : cases) vorn::play(c);
}

TEST(Update, RollsBack) {
  const vorn::Scenario cases[] = {
      {.Name = "trial exits at once",
       .NewBehaviour = "exit 3;",
       .WantInstalled = "1.0.0",
       .WantBackup = "",
       .WantLaunches = {"new id", "previous rollback"}},
      {.Name = "trial never reports",
       .NewBehaviour = "",
       .WantInstalled = "1.0.0",
       .WantBackup = "",
       .WantLaunches = {"new id", "previous rollback"}},
      {.Name = "new version cannot be launched",
       .NewMode = 0644,
       .WantInstalled = "1.0.0",
       .WantBackup = "",
       .WantLaunches = {"previous rollback"}},
  };
  for (const auto& c : cases) vorn::play(c);
}

TEST(Update, QuietTrial) {
  // The host asks for a quiet trial after the user quit the app: the trial is told so,
  // and nothing is launched after it, whatever its outcome.
  const std::string quiet = "touch @U/quiet @U/commit";
  const vorn::Scenario cases[] = {
      {.Name = "confirms",
       .Host = quiet,
       .WantLaunches = {"new id quiet=1"},
       .WantNothingMore = true},
      {.Name = "exits at once",
       .NewBehaviour = "exit 3;",
       .Host = quiet,
       .WantInstalled = "1.0.0",
       .WantBackup = "",
       .WantLaunches = {"new id quiet=1"},
       .WantNothingMore = true,
       .WantRunning = false},
      {.Name = "never reports",
       .NewBehaviour = "",
       .Host = quiet,
       .WantInstalled = "1.0.0",
       .WantBackup = "",
       .WantLaunches = {"new id quiet=1"},
       .WantNothingMore = true,
       .WantRunning = false},
      {.Name = "new version cannot be launched",
       .NewMode = 0644,
       .Host = quiet,
       .WantInstalled = "1.0.0",
       .WantBackup = "",
       .WantLaunches = {},
       .WantNothingMore = true},
      // The marker is read once, with the approval: one made during the trial changes
      // nothing.
      {.Name = "marker made by the trial",
       .NewBehaviour = "touch @U/quiet; exit 3;",
       .WantInstalled = "1.0.0",
       .WantBackup = "",
       .WantLaunches = {"new id", "previous rollback"}},
      // Only a regular file of that name asks; a folder or a link there is not the host's.
      {.Name = "marker is a folder",
       .Setup = [](vorn::Update& u) { fs::create_directory(u.UpdateDir + "/quiet"); },
       .WantLaunches = {"new id"}},
      {.Name = "marker is a link to a file",
       .Setup =
           [](vorn::Update& u) {
             vorn::spit(u.Root.Path + "/file", "");
             fs::create_symlink(u.Root.Path + "/file", u.UpdateDir + "/quiet");
           },
       .WantLaunches = {"new id"}},
      // An inherited quiet variable would hide a visible trial and the rollback.
      {.Name = "inherited quiet variable",
       .NewBehaviour = "exit 3;",
       .Env = {"VORN_TRIAL_QUIET=1"},
       .WantInstalled = "1.0.0",
       .WantBackup = "",
       .WantLaunches = {"new id", "previous rollback"}},
  };
  for (const auto& c : cases) vorn::play(c);
}

TEST(Update, Refuses) {
  const vorn::Scenario cases[] = {
      {.Name = "host quits without approving",
       .Host = "true",
       .WantStatus = 2,
       .WantErr = "panic: invalid package",
       .WantInstalled = "1.0.0",
       .WantBackup = ""},
      {.Name = "host approves but keeps running",
       .Host = "touch @U/commit; exec sleep 30",
       .WantStatus = 2,
       .WantErr = "panic: invalid package",
       .WantInstalled = "1.0.0",
       .WantBackup = ""},
      {.Name = "leftover backup",
       .Setup = [](vorn::Update& u) { u.app(u.Backup, "old", "0.9.0", ""); },
       .WantStatus = 2,
       .WantErr = "panic: backup exists",
       .WantInstalled = "1.0.0",
       .WantBackup = "0.9.0"},
      {.Name = "new version lacks its executable",
       .Prepare = [](vorn::Update& u) { fs::remove(u.New + "/Contents/MacOS/Electron"); },
       .WantStatus = 2,
       .WantErr = "panic: invalid package",
       .WantInstalled = "1.0.0",
       .WantBackup = ""},
      {.Name = "unpacked version differs from the signed one",
       .Signed = "2.0.0-beta",
       .WantStatus = 2,
       .WantErr = "panic: invalid package",
       .WantInstalled = "1.0.0",
       .WantBackup = ""},
      {.Name = "package.json with a files array",
       .Prepare =
           [](vorn::Update& u) {
             vorn::spit(u.New + "/Contents/Resources/app/package.json",
                        "{\"version\":\"2.0.0\",\"files\":[\"dist\"]}");
           },
       .WantStatus = 2,
       .WantErr = "panic: json: ...",
       .WantInstalled = "1.0.0",
       .WantBackup = ""},
      {.Name = "ready marker cannot be written",
       .Setup = [](vorn::Update& u) { fs::create_directories(u.UpdateDir + "/ready"); },
       .Host = "touch @U/commit",
       .WantStatus = 2,
       .WantErr = "panic: open ...",
       .WantInstalled = "1.0.0",
       .WantBackup = ""},
      {.Name = "executable reached through a link with a trailing separator",
       .Prepare =
           [](vorn::Update& u) {
             const std::string macos = u.New + "/Contents/MacOS";
             fs::create_directories(macos + "/Real");
             fs::rename(macos + "/Electron", macos + "/Real/Electron");
             fs::create_symlink("Real/Electron/", macos + "/Electron");
           },
       .WantStatus = 2,
       .WantErr = "panic: invalid package",
       .WantInstalled = "1.0.0",
       .WantBackup = ""},
      {.Name = "signed for the other architecture only",
       .Platform =
           std::string_view(vorn::kPlatform) == "darwin-arm64" ? "darwin-x64" : "darwin-arm64",
       .WantStatus = 2,
       .WantErr = "panic: invalid package",
       .WantInstalled = "1.0.0",
       .WantBackup = ""},
      {.Name = "app.asar that lies about its package.json",
       .Prepare =
           [](vorn::Update& u) {
             fs::remove_all(u.New + "/Contents/Resources/app");
             vorn::spit(u.New + "/Contents/Resources/app.asar",
                        vorn::asarbytes(R"({"files":{"package.json":{"size":99,"offset":"0"}}})",
                                        "{\"version\":\"2.0.0\"}"));
           },
       .WantStatus = 2,
       .WantErr = "panic: invalid package",
       .WantInstalled = "1.0.0",
       .WantBackup = ""},
      {.Name = "app.asar of another version",
       .Prepare =
           [](vorn::Update& u) {
             fs::remove_all(u.New + "/Contents/Resources/app");
             vorn::spit(u.New + "/Contents/Resources/app.asar",
                        vorn::asarpackage("{\"version\":\"2.0.1\"}"));
           },
       .WantStatus = 2,
       .WantErr = "panic: invalid package",
       .WantInstalled = "1.0.0",
       .WantBackup = ""},
      {.Name = "app.asar whose package.json has a files array",
       .Prepare =
           [](vorn::Update& u) {
             fs::remove_all(u.New + "/Contents/Resources/app");
             vorn::spit(u.New + "/Contents/Resources/app.asar",
                        vorn::asarpackage("{\"version\":\"2.0.0\",\"files\":[\"dist\"]}"));
           },
       .WantStatus = 2,
       .WantErr = "panic: json: ...",
       .WantInstalled = "1.0.0",
       .WantBackup = ""},
      // A Mac's volume finds App/ for app/, and Electron reads it before app.asar.
      {.Name = "a version folder spelt otherwise beside app.asar",
       .Prepare =
           [](vorn::Update& u) {
             const std::string res = u.New + "/Contents/Resources";
             fs::remove_all(res + "/app");
             vorn::spit(res + "/App/package.json", "{\"version\":\"1.0.0\"}");
             vorn::spit(res + "/app.asar", vorn::asarpackage("{\"version\":\"2.0.0\"}"));
           },
       .WantStatus = 2,
       .WantErr = "panic: invalid package",
       .WantInstalled = "1.0.0",
       .WantBackup = ""},
      // Electron's JSON.parse reads "version" alone; the decoder, the last that folds alike.
      {.Name = "version members that differ in letter case",
       .Prepare =
           [](vorn::Update& u) {
             vorn::spit(u.New + "/Contents/Resources/app/package.json",
                        "{\"version\":\"1.0.0\",\"VERSION\":\"2.0.0\"}");
           },
       .WantStatus = 2,
       .WantErr = "panic: invalid package",
       .WantInstalled = "1.0.0",
       .WantBackup = ""},
      {.Name = "version members that fold alike",
       .Prepare =
           [](vorn::Update& u) {
             vorn::spit(u.New + "/Contents/Resources/app/package.json",
                        "{\"version\":\"1.0.0\",\"ver\u017Fion\":\"2.0.0\"}");
           },
       .WantStatus = 2,
       .WantErr = "panic: invalid package",
       .WantInstalled = "1.0.0",
       .WantBackup = ""},
      {.Name = "package.json missing",
       .Prepare =
           [](vorn::Update& u) { fs::remove(u.New + "/Contents/Resources/app/package.json"); },
       .WantStatus = 2,
       .WantErr = "panic: open ...",
       .WantInstalled = "1.0.0",
       .WantBackup = ""},
  };
  for (const auto& c : cases) vorn::play(c);
}

TEST(Update, ClosedOutput) {
  // The host stopped reading: "finished" cannot be told, so the broken pipe ends the
  // installer before its cleanup, rather than a success nobody hears of.
  vorn::Update u;
  u.app(u.New, "new", "2.0.0", "touch " + u.UpdateDir + "/healthy;");
  u.publish("2.0.0");
  vorn::spit(u.UpdateDir + "/commit", "");
  int fds[2];
  ASSERT_EQ(0, ::pipe(fds));
  ::close(fds[0]);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  const std::string exe = u.UpdateDir + "/vorn-install";
  std::vector<std::string> args{exe, u.Installed, u.Id, "999999999"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  ASSERT_EQ(0, posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), environ));
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  int status = 0;
  ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(SIGPIPE, WTERMSIG(status));
  EXPECT_NE(std::string::npos, u.version(u.Installed).find("2.0.0"));
  EXPECT_EQ(1u, u.stages().size());
}

TEST(Update, TerminatedEvenIfIgnored) {
  // A host that launched us with SIGTERM ignored can still stop us; a signal skips the
  // cleanup, so the stage directory stays and the installed version is untouched.
  vorn::Update u;
  u.app(u.New, "new", "2.0.0", "");
  u.publish("2.0.0");
  vorn::Child host = vorn::startprog({"/bin/sleep", "30"});
  vorn::Child run =
      vorn::startprog({"/bin/sh", "-c",
                       "trap '' TERM; exec " + u.UpdateDir + "/vorn-install " + u.Installed + " " +
                           u.Id + " " + std::to_string(host.Pid)});
  for (int i = 0; i < 500 && !fs::exists(u.UpdateDir + "/ready"); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ::kill(run.Pid, SIGTERM);
  vorn::Ran ran = vorn::finish(run);
  ::kill(host.Pid, SIGKILL);
  vorn::finish(host);
  EXPECT_EQ(128 + SIGTERM, ran.Status) << ran.Err;
  EXPECT_EQ(1u, u.stages().size());
  EXPECT_NE(std::string::npos, u.version(u.Installed).find("1.0.0"));
}

TEST(Update, OneAtATime) {
  // A second update of the same bundle while one is under way is refused before it
  // creates anything, and the first goes through as if alone. The lock is not passed
  // on to the version the first launched: the next run gets past it.
  vorn::Update u;
  u.app(u.New, "new", "2.0.0", "touch " + u.UpdateDir + "/healthy;");
  u.publish("2.0.0");
  const std::string id = "ffeeddccbbaa99887766554433221100";
  const std::string other = u.Root.Path + "/vorn-" + id;
  fs::create_directories(other);
  for (const char* name : {"vorn-install", "manifest.json", "bundle.zip"})
    fs::copy_file(u.UpdateDir + "/" + name, other + "/" + name);
  const std::string go = u.Root.Path + "/go";
  vorn::Child host = vorn::startprog(
      {"/bin/sh", "-c",
       "until [ -e " + go + " ]; do sleep 0.01; done; touch " + u.UpdateDir + "/commit"});
  std::thread reaper([host] { vorn::finish(host); });
  vorn::Child first =
      vorn::startprog({u.UpdateDir + "/vorn-install", u.Installed, u.Id, std::to_string(host.Pid)});
  for (int i = 0; i < 1000 && !fs::exists(u.UpdateDir + "/ready"); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const std::vector<std::string> stages = u.stages();

  vorn::Ran second =
      vorn::runprog({other + "/vorn-install", u.Installed, id, std::to_string(host.Pid)});
  EXPECT_EQ(2, second.Status);
  EXPECT_EQ("panic: another update of " + u.Installed + " is in progress",
            second.Err.substr(0, second.Err.find('\n')));
  EXPECT_EQ("", second.Out);
  EXPECT_FALSE(fs::exists(other + "/ready"));
  EXPECT_EQ(1u, stages.size());
  EXPECT_EQ(stages, u.stages());

  vorn::spit(go, "");
  vorn::Ran ran = vorn::finish(first);
  reaper.join();
  EXPECT_EQ(0, ran.Status) << ran.Err;
  EXPECT_EQ("finished\n", ran.Out);
  EXPECT_NE(std::string::npos, u.version(u.Installed).find("2.0.0"));
  EXPECT_NE(std::string::npos, u.version(u.Backup).find("1.0.0"));
  EXPECT_TRUE(u.stages().empty());
  const auto launches = u.launches();
  ASSERT_EQ(1u, launches.size());
  EXPECT_TRUE(vorn::running(std::stoi(launches[0])));

  // No host approved this one: it fails past the lock, on the missing "commit".
  vorn::Ran next = vorn::runprog({other + "/vorn-install", u.Installed, id, "999999999"});
  EXPECT_EQ("panic: invalid package", next.Err.substr(0, next.Err.find('\n')));
  EXPECT_TRUE(u.stages().empty());
}
