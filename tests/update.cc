/*
 * Plays a whole update with real processes: a host, the installer and shell scripts posing as app
 * versions. Each script appends a line to a shared launch file, from which play learns what ran,
 * in what order and with which environment, and the destructor which processes to kill. A scenario
 * builds and publishes the new version, starts the host, runs the installer to its end and then
 * checks exit status, files on disk and launches.
 */
#include "update.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "asar.h"
#include "files.h"
#ifdef __APPLE__
#include <sys/proc.h>
#include <sys/sysctl.h>
#endif

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace fs = std::filesystem;

namespace vorn {

// Signal 0 only asks whether the process exists, and a zombie still does, so its state is looked
// up as well. If the state cannot be read, the process counts as running.
bool running(pid_t pid) {
  if (::kill(pid, 0) != 0) return false;
#ifdef __APPLE__
  kinfo_proc info{};
  std::size_t size = sizeof info;
  int name[] = {CTL_KERN, KERN_PROC, KERN_PROC_PID, pid};
  return ::sysctl(name, 4, &info, &size, nullptr, 0) != 0 || size == 0 ||
         info.kp_proc.p_stat != SZOMB;
#else
  std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  // The program name stands in parentheses and may itself contain ")", so the last one is sought;
  // the state letter is two characters on.
  std::size_t paren = stat.rfind(')');
  return paren == std::string::npos || stat.substr(paren + 2, 1) != "Z";
#endif
}

Update::Update() {
  fs::create_directories(UpdateDir);
  fs::copy_file(VORN_TEST_INSTALLER, UpdateDir + "/vorn-install");
  app(Installed, "previous", "1.0.0", "");
}

// The first field is the pid the script wrote; exec keeps it, so the signal reaches the sleep.
Update::~Update() {
  for (const auto& l : launches()) ::kill(std::stoi(l.substr(0, l.find(' '))), SIGKILL);
}

void Update::app(const std::string& bundle, const std::string& name, const std::string& version,
                 const std::string& behaviour, mode_t mode) {
  // The behaviour must be empty or end in ";", because ":;" follows it. That no-op keeps the
  // braces valid when there is no behaviour.
  spit(bundle + "/Contents/MacOS/Electron",
       "#!/bin/sh\necho \"$$ " + name +
           " ${VORN_TRIAL-unset} $(pwd -P) ${VORN_TRIAL_QUIET-unset}\" >> " + Launches +
           "\n[ \"$VORN_TRIAL\" = rollback ] || { " + behaviour + " :; }\nexec sleep 30\n",
       mode);
  spit(bundle + "/Contents/Resources/app/package.json",
       "{\"name\":\"fenly\",\"version\":\"" + version + "\"}");
}

void Update::publish(const std::string& version, const std::string& platform) {
  const std::string zip = UpdateDir + "/bundle.zip";
  // zip adds to an archive that exists, so files of an earlier version could remain in it.
  fs::remove(zip);
  ASSERT_EQ(
      0,
      runprog({"/usr/bin/zip", "-qry", zip, "Fenly.app"}, {}, fs::path(New).parent_path()).Status);
  const std::string bytes = slurp(zip);
  spit(UpdateDir + "/manifest.json",
       signedmanifest(releasetext(version, static_cast<std::int64_t>(bytes.size()),
                                  sha256hex(bytes), platform)));
}

std::vector<std::string> Update::launches() {
  std::vector<std::string> out;
  std::ifstream in(Launches);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Failure to open or read the archive falls through to the plain file.
std::string Update::version(const std::string& bundle) {
  File asar;
  std::string text;
  Error io;
  if (!open(bundle + "/Contents/Resources/app.asar", &asar) &&
      !asarfile(asar, "package.json", &text, &io))
    return text;
  return slurp(bundle + "/Contents/Resources/app/package.json");
}

std::vector<std::string> Update::stages() {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(Apps))
    if (e.path().filename().string().rfind(".vorn-stage-", 0) == 0) out.push_back(e.path());
  return out;
}

std::string Update::expand(std::string text) const {
  for (std::size_t at; (at = text.find("@U")) != std::string::npos;) text.replace(at, 2, UpdateDir);
  return text;
}

// Order matters: Prepare runs before the bundle is packed and signed, so its changes are covered
// by the manifest; Setup runs afterwards and can make the two disagree.
void play(const Scenario& c) {
  SCOPED_TRACE(c.Name);
  Update u;
  u.app(u.New, "new", "2.0.0", u.expand(c.NewBehaviour), c.NewMode);
  if (c.Prepare) c.Prepare(u);
  u.publish(c.Signed, c.Platform);
  if (c.Setup) c.Setup(u);
  const bool stale_ready = fs::exists(u.UpdateDir + "/ready");

  // The host waits for "ready", does its part and quits; it is reaped at once so that
  // its exit is visible to the installer.
  Child host = startprog(
      {"/bin/sh", "-c",
       "while [ ! -e " + u.UpdateDir + "/ready ]; do sleep 0.01; done; " + u.expand(c.Host)});
  // An unreaped host would stay a zombie and still answer signal 0. The thread is joined after the
  // kill, which ends a host still waiting for "ready".
  std::thread reaper([host] { finish(host); });
  std::vector<std::string> env;
  for (char** e = environ; *e; e++) env.push_back(*e);
  for (const std::string& e : c.Env) env.push_back(u.expand(e));
  const std::string exe = c.Relative ? "./vorn-install" : u.UpdateDir + "/vorn-install";
  Ran ran = runprog({exe, u.Installed, u.Id, std::to_string(host.Pid)}, env,
                    c.Relative ? u.UpdateDir : "");
  ::kill(host.Pid, SIGKILL);
  reaper.join();

  EXPECT_EQ(c.WantStatus, ran.Status) << ran.Err;
  EXPECT_EQ(c.WantStatus == 0 ? "finished\n" : "", ran.Out);
  const std::string first = ran.Err.substr(0, ran.Err.find('\n'));
  if (c.WantErr.ends_with("..."))
    EXPECT_EQ(0u, first.find(c.WantErr.substr(0, c.WantErr.size() - 3))) << first;
  else
    EXPECT_EQ(c.WantErr, first);
  if (c.WantInstalled.empty())
    EXPECT_FALSE(fs::exists(u.Installed));
  else
    EXPECT_NE(std::string::npos, u.version(u.Installed).find("\"" + c.WantInstalled + "\""));
  if (c.WantBackup.empty())
    EXPECT_FALSE(fs::exists(u.Backup));
  else
    EXPECT_NE(std::string::npos, u.version(u.Backup).find("\"" + c.WantBackup + "\""));
  if (c.WantStageGone) {
    EXPECT_EQ(std::vector<std::string>{}, u.stages());
  }
  if (c.WantStatus == 0) {
    struct stat st;
    ASSERT_EQ(0, ::stat((u.UpdateDir + "/ready").c_str(), &st));
    EXPECT_EQ(0, st.st_size);
    // A new marker is the installer's own; a stale one is only truncated.
    if (!stale_ready) {
      EXPECT_EQ(0600u, st.st_mode & 0777);
    }
  }

  // A version launched last may not have started yet when the installer is done; where
  // nothing more is wanted, one that was launched all the same gets the time to show up.
  for (int i = 0; i < 500 && u.launches().size() < c.WantLaunches.size(); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (c.WantNothingMore) std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // Launch lines are reduced to the form scenarios use, without the pid, which differs from run to
  // run. In the wanted list "new id" is six characters, replaced by "new" and the real Id; a
  // suffix such as " quiet=1" stays.
  std::vector<std::string> got;
  const auto launches = u.launches();
  for (const auto& l : launches) {
    std::istringstream in(l);
    std::string pid, name, trial, dir, quiet;
    in >> pid >> name >> trial >> dir >> quiet;
    got.push_back(name + " " + trial + (quiet == "unset" ? "" : " quiet=" + quiet));
    EXPECT_EQ(u.Installed + "/Contents/MacOS", dir);
  }
  std::vector<std::string> want;
  for (const auto& w : c.WantLaunches)
    want.push_back(w.starts_with("new id") ? "new " + u.Id + w.substr(6) : w);
  EXPECT_EQ(want, got);
  // The version left running outlives the installer.
  if (!launches.empty() && c.WantStatus == 0) {
    EXPECT_EQ(c.WantRunning, running(std::stoi(launches.back())));
  }
}

}  // namespace vorn
