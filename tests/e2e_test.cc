// Whole updates: the test installer run by a stand-in host against stand-in versions.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "testing.h"

namespace fs = std::filesystem;

namespace {

// running is true while pid is a live process (a zombie is not).
bool running(pid_t pid) {
  if (::kill(pid, 0) != 0) return false;
  std::string stat = vorn::slurp("/proc/" + std::to_string(pid) + "/stat");
  std::size_t paren = stat.rfind(')');
  return paren == std::string::npos || stat.substr(paren + 2, 1) != "Z";
}

// Update is a host's world: an installed version 1, an update directory with the test
// installer, and a version 2 to publish. Every launched version records itself in
// Launches as "pid name trial workdir".
struct Update {
  vorn::TempDir Root;
  std::string Id = "00112233445566778899aabbccDDEEFF";
  std::string Apps = Root.Path + "/apps";
  std::string Installed = Apps + "/Fenly.app";
  std::string Backup = Installed + ".previous-" + Id;
  std::string UpdateDir = Root.Path + "/vorn-" + Id;
  std::string Launches = Root.Path + "/launches";

  Update() {
    fs::create_directories(UpdateDir);
    fs::copy_file(VORN_TEST_INSTALLER, UpdateDir + "/vorn-install");
    app(Installed, "previous", "1.0.0", "");
  }
  ~Update() {
    for (const auto& l : launches()) ::kill(std::stoi(l.substr(0, l.find(' '))), SIGKILL);
  }

  // app writes a bundle whose executable records its launch, then behaves as told
  // (unless it runs as the rollback) and stays up for a while.
  void app(const std::string& bundle, const std::string& name, const std::string& version,
           const std::string& behaviour, mode_t mode = 0755) {
    vorn::spit(bundle + "/Contents/MacOS/Electron",
               "#!/bin/sh\necho \"$$ " + name + " ${VORN_TRIAL-unset} $(pwd -P)\" >> " + Launches +
                   "\n[ \"$VORN_TRIAL\" = rollback ] || { " + behaviour + " :; }\nexec sleep 30\n",
               mode);
    vorn::spit(bundle + "/Contents/Resources/app/package.json",
               "{\"name\":\"fenly\",\"version\":\"" + version + "\"}");
  }

  // publish zips the new bundle with the system zip and signs it as version.
  void publish(const std::string& version) {
    const std::string zip = UpdateDir + "/bundle.zip";
    ASSERT_EQ(0, vorn::runprog({"/usr/bin/zip", "-qry", zip, "Fenly.app"}, {}, Root.Path + "/new")
                     .Status);
    const std::string bytes = vorn::slurp(zip);
    vorn::spit(UpdateDir + "/manifest.json",
               vorn::signedmanifest(vorn::releasetext(version, bytes.size(), vorn::sha256hex(bytes))));
  }

  std::vector<std::string> launches() {
    std::vector<std::string> out;
    std::ifstream in(Launches);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  std::string version(const std::string& bundle) {
    return vorn::slurp(bundle + "/Contents/Resources/app/package.json");
  }
  std::vector<std::string> stages() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(Apps))
      if (e.path().filename().string().rfind(".vorn-stage-", 0) == 0) out.push_back(e.path());
    return out;
  }
};

struct Scenario {
  const char* Name;
  std::string NewBehaviour = "touch @U/healthy;";  // what version 2 does on trial
  mode_t NewMode = 0755;                            // of version 2's executable
  std::function<void(Update&)> Prepare;             // changes version 2 before it is packed
  std::string Signed = "2.0.0";                     // the version the manifest signs
  std::function<void(Update&)> Setup;               // changes the world before the run
  std::string Host = "touch @U/commit";             // what the host does once "ready" is there
  std::vector<std::string> Env;                     // extra environment of the installer
  int WantStatus = 0;
  std::string WantErr;  // first line of standard error; only its start if it ends in "..."
  std::string WantInstalled = "2.0.0";    // version at the installed path afterwards
  std::string WantBackup = "1.0.0";       // version at the backup path, or "" for none
  std::vector<std::string> WantLaunches;  // "name trial" of every launch, in order
};

std::string expand(std::string text, const Update& u) {
  for (std::size_t at; (at = text.find("@U")) != std::string::npos;) text.replace(at, 2, u.UpdateDir);
  return text;
}

void play(const Scenario& c) {
  SCOPED_TRACE(c.Name);
  Update u;
  u.app(u.Root.Path + "/new/Fenly.app", "new", "2.0.0", expand(c.NewBehaviour, u), c.NewMode);
  if (c.Prepare) c.Prepare(u);
  u.publish(c.Signed);
  if (c.Setup) c.Setup(u);

  // The host waits for "ready", does its part and quits; it is reaped at once so that
  // its exit is visible to the installer.
  vorn::Child host = vorn::startprog(
      {"/bin/sh", "-c",
       "while [ ! -e " + u.UpdateDir + "/ready ]; do sleep 0.01; done; " + expand(c.Host, u)});
  std::thread reaper([host] { vorn::finish(host); });
  std::vector<std::string> env;
  for (char** e = environ; *e; e++) env.push_back(*e);
  env.insert(env.end(), c.Env.begin(), c.Env.end());
  vorn::Ran ran = vorn::runprog(
      {u.UpdateDir + "/vorn-install", u.Installed, u.Id, std::to_string(host.Pid)}, env);
  ::kill(host.Pid, SIGKILL);
  reaper.join();

  EXPECT_EQ(c.WantStatus, ran.Status) << ran.Err;
  EXPECT_EQ(c.WantStatus == 0 ? "finished\n" : "", ran.Out);
  const std::string first = ran.Err.substr(0, ran.Err.find('\n'));
  if (c.WantErr.ends_with("..."))
    EXPECT_EQ(0u, first.find(c.WantErr.substr(0, c.WantErr.size() - 3))) << first;
  else
    EXPECT_EQ(c.WantErr, first);
  EXPECT_NE(std::string::npos, u.version(u.Installed).find("\"" + c.WantInstalled + "\""));
  if (c.WantBackup.empty())
    EXPECT_FALSE(fs::exists(u.Backup));
  else
    EXPECT_NE(std::string::npos, u.version(u.Backup).find("\"" + c.WantBackup + "\""));
  EXPECT_TRUE(u.stages().empty());
  if (c.WantStatus == 0) {
    struct stat st;
    ASSERT_EQ(0, ::stat((u.UpdateDir + "/ready").c_str(), &st));
    EXPECT_EQ(0, st.st_size);
  }

  std::vector<std::string> got;
  const auto launches = u.launches();
  for (const auto& l : launches) {
    std::istringstream in(l);
    std::string pid, name, trial, dir;
    in >> pid >> name >> trial >> dir;
    got.push_back(name + " " + trial);
    EXPECT_EQ(u.Installed + "/Contents/MacOS", dir);
  }
  std::vector<std::string> want;
  for (const auto& w : c.WantLaunches) want.push_back(w == "new id" ? "new " + u.Id : w);
  EXPECT_EQ(want, got);
  // The version left running outlives the installer.
  if (!launches.empty()) EXPECT_TRUE(running(std::stoi(launches.back())));
}

}  // namespace

TEST(Update, Installs) {
  const Scenario cases[] = {
      {.Name = "healthy trial", .WantLaunches = {"new id"}},
      {.Name = "inherited trial variable replaced",
       .Env = {"VORN_TRIAL=stale"},
       .WantLaunches = {"new id"}},
      {.Name = "stale healthy marker",
       .NewBehaviour = "",
       .Setup = [](Update& u) { vorn::spit(u.UpdateDir + "/healthy", ""); },
       .WantLaunches = {"new id"}},
      {.Name = "stale commit marker",
       .Setup = [](Update& u) { vorn::spit(u.UpdateDir + "/commit", ""); },
       .Host = "true",
       .WantLaunches = {"new id"}},
      {.Name = "stale ready marker truncated",
       .Setup = [](Update& u) { vorn::spit(u.UpdateDir + "/ready", "stale"); },
       .WantLaunches = {"new id"}},
  };
  for (const auto& c : cases) play(c);
}

TEST(Update, RollsBack) {
  const Scenario cases[] = {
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
  for (const auto& c : cases) play(c);
}

TEST(Update, Refuses) {
  const Scenario cases[] = {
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
       .Setup = [](Update& u) { u.app(u.Backup, "old", "0.9.0", ""); },
       .WantStatus = 2,
       .WantErr = "panic: backup exists",
       .WantInstalled = "1.0.0",
       .WantBackup = "0.9.0"},
      {.Name = "new version lacks its executable",
       .Prepare = [](Update& u) { fs::remove(u.Root.Path + "/new/Fenly.app/Contents/MacOS/Electron"); },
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
           [](Update& u) {
             vorn::spit(u.Root.Path + "/new/Fenly.app/Contents/Resources/app/package.json",
                        "{\"version\":\"2.0.0\",\"files\":[\"dist\"]}");
           },
       .WantStatus = 2,
       .WantErr = "panic: json: ...",
       .WantInstalled = "1.0.0",
       .WantBackup = ""},
      {.Name = "package.json missing",
       .Prepare =
           [](Update& u) {
             fs::remove(u.Root.Path + "/new/Fenly.app/Contents/Resources/app/package.json");
           },
       .WantStatus = 2,
       .WantErr = "panic: open ...",
       .WantInstalled = "1.0.0",
       .WantBackup = ""},
  };
  for (const auto& c : cases) play(c);
}
