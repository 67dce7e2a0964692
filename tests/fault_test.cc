// Faults during whole updates: failing renames, a taken stage name, a full or
// read-only volume, damaged input and a killed installer. Whatever happens, the user
// keeps a complete application at the installed path or else at the backup path.
#include <gtest/gtest.h>
#include <signal.h>
#ifdef __linux__
#include <sys/mount.h>
#endif
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "update.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

#ifdef VORN_FAULTS
std::vector<std::string> faults(const std::string& setting) {
  return {std::string("LD_PRELOAD=") + VORN_FAULTS, "ASAN_OPTIONS=verify_asan_link_order=0",
          setting};
}

std::vector<std::string> faults(const std::string& setting, const std::string& more) {
  std::vector<std::string> env = faults(setting);
  env.push_back(more);
  return env;
}
#endif

// complete tells whether bundle holds a whole application of some version.
bool complete(const std::string& bundle) {
  return fs::is_regular_file(bundle + "/Contents/MacOS/Electron") &&
         vorn::slurp(bundle + "/Contents/Resources/app/package.json").find("\"version\"") !=
             std::string::npos &&
         (!fs::exists(bundle + "/Contents/Resources/big.bin") ||
          fs::file_size(bundle + "/Contents/Resources/big.bin") == (8u << 20));
}

// noise is n bytes that do not compress, so that hashing and extraction take a while.
std::string noise(std::size_t n) {
  std::mt19937_64 gen(7);
  std::string out(n, '\0');
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    std::uint64_t v = gen();
    std::memcpy(&out[i], &v, 8);
  }
  return out;
}

// runplain runs the installer once with a host that is already gone.
vorn::Ran runplain(const vorn::Update& u) {
  return vorn::runprog({u.UpdateDir + "/vorn-install", u.Installed, u.Id, "999999999"});
}

}  // namespace

#ifdef VORN_FAULTS
TEST(Faults, Renames) {
  // Each rename of the swap and the rollback refused on every attempt: what is left
  // where, what runs, and what the run says. Without the exchange (whichever way the
  // system refuses it) the bundles move one after the other, as they did before it.
  const vorn::Scenario cases[] = {
      {.Name = "exchange refused for another reason",
       .Env = faults("VORN_FAULT_NOEXCHANGE=EACCES"),
       .WantLaunches = {"new id"}},
      {.Name = "new version cannot take the backup name to be exchanged from there",
       .Env = faults("VORN_FAULT_RENAME=*/.vorn-stage-*/Fenly.app */apps/Fenly.app.previous-*"),
       .WantLaunches = {"new id"}},
      {.Name = "rejected version cannot be moved into the stage",
       .NewBehaviour = "exit 1;",
       .Env = faults("VORN_FAULT_RENAME=*.previous-* */.vorn-stage-*/Fenly.app"),
       .WantInstalled = "1.0.0",
       .WantBackup = "2.0.0",
       .WantLaunches = {"new id", "previous rollback"}},
      {.Name = "installed bundle cannot be moved aside",
       .Env = faults("VORN_FAULT_RENAME=*/apps/Fenly.app *.previous-*",
                     "VORN_FAULT_NOEXCHANGE=ENOTSUP"),
       .WantStatus = 2,
       .WantErr = "panic: rename failed",
       .WantInstalled = "1.0.0",
       .WantBackup = "",
       .WantLaunches = {"previous rollback"}},
      {.Name = "new bundle cannot be moved in",
       .Env = faults("VORN_FAULT_RENAME=*/.vorn-stage-*/Fenly.app */apps/Fenly.app",
                     "VORN_FAULT_NOEXCHANGE=EINVAL"),
       .WantInstalled = "1.0.0",
       .WantBackup = "",
       .WantLaunches = {"previous rollback"}},
      {.Name = "rejected version cannot be moved out",
       .NewBehaviour = "exit 1;",
       .Env = faults("VORN_FAULT_RENAME=*/apps/Fenly.app */.vorn-stage-*/Fenly.app",
                     "VORN_FAULT_NOEXCHANGE=ENOSYS"),
       .WantStatus = 2,
       .WantErr = "panic: rename failed",
       .WantInstalled = "2.0.0",
       .WantBackup = "1.0.0",
       .WantLaunches = {"new id"}},
      {.Name = "backup cannot be moved back",
       .NewBehaviour = "exit 1;",
       .Env = faults("VORN_FAULT_RENAME=*.previous-* */apps/Fenly.app",
                     "VORN_FAULT_NOEXCHANGE=ENOTSUP"),
       .WantStatus = 2,
       .WantErr = "panic: rename failed",
       .WantInstalled = "",
       .WantBackup = "1.0.0",
       .WantLaunches = {"new id"}},
  };
  for (const auto& c : cases) vorn::play(c);
}

TEST(Faults, VolumeWithoutLocks) {
  // Where the bundle's volume cannot lock, updates go on as they did before locks.
  const vorn::Scenario cases[] = {
      {.Name = "no locks", .Env = faults("VORN_FAULT_NOLOCK=1"), .WantLaunches = {"new id"}},
      {.Name = "an NFS client that refuses the lock with EBADF",
       .Env = faults("VORN_FAULT_NOLOCK=EBADF"),
       .WantLaunches = {"new id"}},
  };
  for (const auto& c : cases) vorn::play(c);
}

TEST(Faults, NoWaitForTheTrial) {
  // A system that cannot wait for the trial has not reported its end: the trial is
  // watched by polling, so a healthy one stays and one that exits is still rolled back.
  const vorn::Scenario cases[] = {
      {.Name = "healthy trial", .Env = faults("VORN_FAULT_NOWAIT=1"), .WantLaunches = {"new id"}},
      {.Name = "trial exits at once",
       .NewBehaviour = "exit 3;",
       .Env = faults("VORN_FAULT_NOWAIT=1"),
       .WantInstalled = "1.0.0",
       .WantBackup = "",
       .WantLaunches = {"new id", "previous rollback"}},
  };
  for (const auto& c : cases) vorn::play(c);
}

TEST(Faults, StageNameTaken) {
  const vorn::Scenario cases[] = {
      {.Name = "a few names taken",
       .Env = faults("VORN_FAULT_STAGE_TAKEN=3"),
       .WantLaunches = {"new id"}},
      {.Name = "every name taken",
       .Env = faults("VORN_FAULT_STAGE_TAKEN=10000"),
       .WantStatus = 2,
       .WantErr = "panic: mkdir ...",
       .WantInstalled = "1.0.0",
       .WantBackup = ""},
  };
  for (const auto& c : cases) vorn::play(c);
}
#endif

TEST(Faults, RollbackLaunchFails) {
  if (!vorn::execfailuresseen())
    GTEST_SKIP() << "this system's posix_spawn does not report a failed exec";
  // The previous version can no longer be started: the run says why, with it back in place.
  vorn::play({.Name = "previous version not executable",
              .NewBehaviour = "exit 1;",
              .Setup =
                  [](vorn::Update& u) {
                    fs::permissions(u.Installed + "/Contents/MacOS/Electron", fs::perms(0644));
                  },
              .WantStatus = 2,
              .WantErr = "panic: exec ...",
              .WantInstalled = "1.0.0",
              .WantBackup = "",
              .WantLaunches = {"new id"}});
}

#ifdef __linux__
// Volume is a small tmpfs, or a read-only view, mounted over the apps directory with
// the installed bundle copied onto it; mounting needs root.
struct Volume {
  std::string Dir;
  bool Mounted = false;
  Volume(const vorn::Update& u, const char* options) : Dir(u.Apps) {
    const std::string keep = u.Root.Path + "/keep";
    fs::rename(Dir, keep);
    fs::create_directories(Dir);
    if (std::string(options) == "ro") {
      Mounted = ::mount(keep.c_str(), Dir.c_str(), nullptr, MS_BIND, nullptr) == 0;
      Mounted = Mounted && ::mount(nullptr, Dir.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY,
                                   nullptr) == 0;
    } else {
      Mounted = ::mount("tmpfs", Dir.c_str(), "tmpfs", 0, options) == 0;
      if (Mounted)
        fs::copy(keep, Dir, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    }
  }
  ~Volume() {
    if (Mounted) ::umount(Dir.c_str());
  }
};
#endif

TEST(Faults, Volume) {
#ifndef __linux__
  GTEST_SKIP() << "mounts a small tmpfs and a read-only bind mount (Linux only)";
#else
  if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  const struct {
    const char* Name;
    const char* Options;
    std::string Want;
  } cases[] = {{"no space left", "size=2m", "No space left on device"},
               {"read-only", "ro", "Read-only file system"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    vorn::Update u;
    u.app(u.New, "new", "2.0.0", "");
    vorn::spit(u.New + "/Contents/Resources/big.bin", std::string(8u << 20, 'x'));
    u.publish("2.0.0");
    Volume v(u, c.Options);
    if (!v.Mounted) GTEST_SKIP() << "cannot mount here";
    vorn::Ran ran = runplain(u);
    EXPECT_EQ(2, ran.Status);
    const std::string first = ran.Err.substr(0, ran.Err.find('\n'));
    EXPECT_EQ(0u, first.find("panic: ")) << first;
    EXPECT_NE(std::string::npos, first.find(c.Want)) << first;
    EXPECT_TRUE(u.stages().empty());
    EXPECT_NE(std::string::npos, u.version(u.Installed).find("1.0.0"));
  }
#endif
}

TEST(Faults, DamagedInput) {
  vorn::Update u;
  u.app(u.New, "new", "2.0.0", "");
  u.publish("2.0.0");
  const std::string zip = vorn::slurp(u.UpdateDir + "/bundle.zip");
  const std::string manifest = vorn::slurp(u.UpdateDir + "/manifest.json");
  // Every prefix of the manifest, and the archive cut every hundred bytes (each cut
  // properly signed, so that extraction itself sees it).
  for (std::size_t n = 0; n < manifest.size(); n++) {
    SCOPED_TRACE("manifest cut at " + std::to_string(n));
    vorn::spit(u.UpdateDir + "/manifest.json", manifest.substr(0, n));
    vorn::Ran ran = runplain(u);
    ASSERT_EQ(2, ran.Status) << ran.Err;
    ASSERT_EQ(0u, ran.Err.find("panic: ")) << ran.Err;
  }
  for (std::size_t n = 0; n < zip.size(); n += 100) {
    SCOPED_TRACE("archive cut at " + std::to_string(n));
    const std::string cut = zip.substr(0, n);
    vorn::spit(u.UpdateDir + "/bundle.zip", cut);
    vorn::spit(u.UpdateDir + "/manifest.json",
               vorn::signedmanifest(vorn::releasetext("2.0.0", n, vorn::sha256hex(cut))));
    vorn::Ran ran = runplain(u);
    ASSERT_EQ(2, ran.Status) << ran.Err;
    ASSERT_EQ(0u, ran.Err.find("panic: ")) << ran.Err;
    ASSERT_TRUE(u.stages().empty());
  }
  EXPECT_NE(std::string::npos, u.version(u.Installed).find("1.0.0"));
}

TEST(Faults, Killed) {
  // SIGKILL at moments spread over the whole run: hashing, extracting, waiting for the
  // host, the trial. A stage directory is the only debris a kill may leave.
  using namespace std::chrono_literals;
  for (auto delay : {0ms, 2ms, 5ms, 10ms, 20ms, 40ms, 80ms, 160ms, 400ms, 1000ms}) {
    SCOPED_TRACE("killed after " + std::to_string(delay.count()) + " ms");
    vorn::Update u;
    u.app(u.New, "new", "2.0.0", "sleep 0.3; touch " + u.UpdateDir + "/healthy;");
    vorn::spit(u.New + "/Contents/Resources/big.bin", noise(8u << 20));
    u.publish("2.0.0");
    vorn::Child host = vorn::startprog({"/bin/sh", "-c",
                                        "while [ ! -e " + u.UpdateDir +
                                            "/ready ]; do sleep 0.01; done; sleep 0.1; touch " +
                                            u.UpdateDir + "/commit"});
    std::thread reaper([host] { vorn::finish(host); });
    vorn::Child run = vorn::startprog(
        {u.UpdateDir + "/vorn-install", u.Installed, u.Id, std::to_string(host.Pid)});
    std::this_thread::sleep_for(delay);
    ::kill(run.Pid, SIGKILL);
    vorn::finish(run);
    ::kill(host.Pid, SIGKILL);
    reaper.join();

    EXPECT_TRUE(complete(u.Installed) || complete(u.Backup));
    for (const auto& e : fs::directory_iterator(u.Apps)) {
      const std::string name = e.path().filename();
      EXPECT_TRUE(name == "Fenly.app" || name == "Fenly.app.previous-" + u.Id ||
                  name.rfind(".vorn-stage-", 0) == 0)
          << name;
    }
  }
}

#ifdef VORN_FAULTS
namespace {

// lines is every line of what the fault shim logged that begins with prefix.
std::vector<std::string> lines(const std::string& log, const std::string& prefix) {
  std::vector<std::string> out;
  std::istringstream in(vorn::slurp(log));
  for (std::string line; std::getline(in, line);)
    if (line.rfind(prefix, 0) == 0) out.push_back(line);
  return out;
}

}  // namespace

// A new release key, and its name in its folder, are on the disk before keygen says so.
TEST(Faults, KeygenFlushesTheKey) {
  vorn::TempDir t;
  const std::string log = t.Path + "/log", keys = t.Path + "/keys", key = keys + "/release.pem";
  fs::create_directory(keys);
  std::vector<std::string> env = faults("VORN_FAULT_LOG=" + log);
  vorn::Ran r = vorn::runprog({VORN_RELEASE_TOOL, "keygen", key}, env);
  ASSERT_EQ(0, r.Status) << r.Err;
  EXPECT_EQ((std::vector<std::string>{"fsync " + key, "fsync " + keys}), lines(log, "fsync "));
}

TEST(Faults, IgnoredChildSignal) {
  // A host may start us with SIGCHLD ignored. A trial that has ended and been collected
  // must not be killed: its id may name another process by then. One still running is.
  const struct {
    const char* Name;
    const char* Trial;  // what version 2 does on trial, after recording its id
    bool WantKill;
  } cases[] = {{"trial ends at once", "exit 1;", false}, {"trial outlasts the window", "", true}};
  for (const auto& c : cases) {
    vorn::TempDir t;
    const std::string log = t.Path + "/log", pid = t.Path + "/pid";
    std::vector<std::string> env = faults("VORN_FAULT_SIGCHLD=ignore");
    env.push_back("VORN_FAULT_LOG=" + log);
    vorn::play({.Name = c.Name,
                .NewBehaviour = "echo $$ > " + pid + "; " + c.Trial,
                .Env = env,
                .WantInstalled = "1.0.0",
                .WantBackup = "",
                .WantLaunches = {"new id", "previous rollback"}});
    const std::string trial = vorn::slurp(pid).substr(0, vorn::slurp(pid).find('\n'));
    EXPECT_EQ(
        c.WantKill ? std::vector<std::string>{"kill " + trial + " 9"} : std::vector<std::string>{},
        lines(log, "kill "))
        << c.Name;
  }
}
#endif

#ifdef VORN_FAULTS
namespace {

// withfaults is the test's environment with the fault settings added.
std::vector<std::string> withfaults(const std::string& setting) {
  std::vector<std::string> env;
  for (char** e = environ; *e; e++) env.push_back(*e);
  for (auto& f : faults(setting)) env.push_back(f);
  return env;
}

// approver is a host that writes "commit" and exits once "ready" is there.
vorn::Child approver(const vorn::Update& u) {
  return vorn::startprog({"/bin/sh", "-c",
                          "while [ ! -e " + u.UpdateDir + "/ready ]; do sleep 0.01; done; touch " +
                              u.UpdateDir + "/commit"});
}

}  // namespace

TEST(Faults, TerminatedBetweenRenames) {
  // A terminate request while the rename that follows an exchange, or the second rename
  // of a pair where there is no exchange, is held open and retried: the bundles reach
  // their places, then the request ends the run, with a whole version in place and the
  // other one not left in the stage. In the rollback the exit watcher is still waiting
  // when the request comes. A second installer started meanwhile (which, without the
  // exchange, finds no bundle at the installed path) is told that another update is in
  // progress, not that its package is invalid.
  const struct {
    const char* Name;
    bool Exchange;
    const char* Hold;   // the rename held open
    const char* Trial;  // what version 2 does on trial
    const char* WantInstalled;
    const char* WantBackup;
    std::vector<std::string> WantLaunches;
  } cases[] = {
      {"swap",
       true,
       "*/.vorn-stage-*/Fenly.app */apps/Fenly.app.previous-*",
       "touch @U/healthy;",
       "2.0.0",
       "1.0.0",
       {}},
      {"rollback", true, "*.previous-* */.vorn-stage-*/Fenly.app", "", "1.0.0", "", {"new"}},
      {"swap without exchange",
       false,
       "*/.vorn-stage-*/Fenly.app */apps/Fenly.app",
       "touch @U/healthy;",
       "2.0.0",
       "1.0.0",
       {}},
      {"rollback without exchange", false, "*.previous-* */apps/Fenly.app", "", "1.0.0", "",
       {"new"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    vorn::Update u;
    u.app(u.New, "new", "2.0.0", u.expand(c.Trial));
    u.publish("2.0.0");
    const std::string mark = u.Root.Path + "/held";
    const std::string id = "ffeeddccbbaa99887766554433221100";
    const std::string other = u.Root.Path + "/vorn-" + id;
    fs::create_directories(other);
    for (const char* name : {"vorn-install", "manifest.json", "bundle.zip"})
      fs::copy_file(u.UpdateDir + "/" + name, other + "/" + name);
    vorn::Child host = approver(u);
    std::thread reaper([host] { vorn::finish(host); });
    std::vector<std::string> env = withfaults("VORN_FAULT_HOLD=" + std::string(c.Hold) + " " + mark);
    if (!c.Exchange) env.push_back("VORN_FAULT_NOEXCHANGE=ENOSYS");
    vorn::Child run = vorn::startprog(
        {u.UpdateDir + "/vorn-install", u.Installed, u.Id, std::to_string(host.Pid)}, env);
    for (int i = 0; i < 3000 && !fs::exists(mark); i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(fs::exists(mark));
    vorn::Ran second = vorn::runprog({other + "/vorn-install", u.Installed, id, "999999999"});
    EXPECT_EQ(2, second.Status);
    EXPECT_EQ("panic: another update of " + u.Installed + " is in progress",
              second.Err.substr(0, second.Err.find('\n')));
    ::kill(run.Pid, SIGTERM);
    vorn::Ran ran = vorn::finish(run);
    reaper.join();

    EXPECT_EQ(128 + SIGTERM, ran.Status) << ran.Err;
    EXPECT_TRUE(complete(u.Installed));
    EXPECT_NE(std::string::npos, u.version(u.Installed).find(c.WantInstalled));
    if (*c.WantBackup)
      EXPECT_NE(std::string::npos, u.version(u.Backup).find(c.WantBackup));
    else
      EXPECT_FALSE(fs::exists(u.Backup));
    EXPECT_EQ(1u, u.stages().size());  // a signal skips the cleanup
    std::vector<std::string> launched;
    for (const auto& l : u.launches()) {
      std::istringstream in(l);
      std::string pid, name;
      in >> pid >> name;
      launched.push_back(name);
    }
    EXPECT_EQ(c.WantLaunches, launched);
  }
}
#endif

#ifdef VORN_FAULTS
TEST(Faults, ArchiveChangedAfterHashing) {
  // bundle.zip written to in place between hashing and extraction, each time into a
  // whole archive of another app that carries the signed version: appended, with its
  // offsets made to fit after the signed bytes, and rewritten over them at their length,
  // by writes and through a shared mapping (which moves no timestamp). The installer
  // hashed and extracts its own copy: the signed app is what gets installed.
  for (const char* how : {"end", "0", "mmap"}) {
    const bool append = std::string_view(how) == "end";
    SCOPED_TRACE(how);
    vorn::Update u;
    u.app(u.New, "new", "2.0.0", u.expand("touch @U/healthy;"));
    vorn::spit(u.New + "/Contents/Resources/pad.bin", noise(8192));  // room for the rewrite
    u.publish("2.0.0");
    const std::string zip = u.UpdateDir + "/bundle.zip";
    const std::string signed_bytes = vorn::slurp(zip);

    const std::string other = u.Root.Path + "/other";
    u.app(other + "/Fenly.app", "other", "2.0.0", u.expand("touch @U/healthy;"));
    ASSERT_EQ(
        0, vorn::runprog({"/usr/bin/zip", "-qry", "../other.zip", "Fenly.app"}, {}, other).Status);
    std::string change = vorn::slurp(u.Root.Path + "/other.zip");
    if (append) {
      vorn::spit(u.Root.Path + "/both.zip", signed_bytes + change);
      ASSERT_EQ(0, vorn::runprog({"/usr/bin/zip", "-qA", u.Root.Path + "/both.zip"}).Status);
      change = vorn::slurp(u.Root.Path + "/both.zip").substr(signed_bytes.size());
    } else {
      // An archive comment pads it to the signed length.
      const std::size_t pad = signed_bytes.size() - change.size();
      ASSERT_LT(pad, 65536u);
      change[change.size() - 2] = static_cast<char>(pad & 0xff);
      change[change.size() - 1] = static_cast<char>(pad >> 8);
      change += std::string(pad, ' ');
    }
    vorn::spit(u.Root.Path + "/change", change);

    vorn::Child host = approver(u);
    std::thread reaper([host] { vorn::finish(host); });
    vorn::Ran ran = vorn::runprog(
        {u.UpdateDir + "/vorn-install", u.Installed, u.Id, std::to_string(host.Pid)},
        withfaults("VORN_FAULT_WRITE=" + zip + " " + how + " " + u.Root.Path + "/change"));
    ::kill(host.Pid, SIGKILL);
    reaper.join();
    EXPECT_EQ(0, ran.Status) << ran.Err;
    EXPECT_NE(vorn::slurp(zip), signed_bytes);  // the change was made
    EXPECT_NE(std::string::npos, u.version(u.Installed).find("2.0.0"));
    EXPECT_NE(std::string::npos, u.version(u.Backup).find("1.0.0"));
    EXPECT_TRUE(u.stages().empty());
    const std::vector<std::string> launches = u.launches();
    ASSERT_EQ(1u, launches.size());
    EXPECT_NE(std::string::npos, launches[0].find(" new " + u.Id + " "));
  }
}
#endif

#ifdef VORN_FAULTS
TEST(Faults, Flushes) {
  // The flushes the installer asks for, in order among its renames and creations: the
  // stage's volume after the last staged file and before "ready", then the bundles'
  // directory after each exchange (the swap's follows the new version's move to the
  // backup name; the rollback's move of the rejected one is flushed after it). Without
  // the exchange the new version goes back to the stage, the two renames of each pair
  // come first, nothing between them, and then the directories on both sides; the log
  // tells why. In the log the stage is S, the
  // apps directory A, the installed bundle I, its backup B, the update directory U.
  const std::vector<std::string> staged = {"create S/...", "syncfs S", "create U/ready"};
  const std::string why = " in one step (Operation not supported): renaming them one after the other";
  const struct {
    const char* Name;
    bool Exchange;
    std::vector<std::string> Swap, Rollback;
  } modes[] = {
      {"exchange",
       true,
       {"rename S/Fenly.app B", "exchange B I", "fsync A"},
       {"exchange B I", "fsync A", "rename B S/Fenly.app", "fsync A"}},
      {"no exchange",
       false,
       {"rename S/Fenly.app B", "note cannot exchange B and I" + why, "rename B S/Fenly.app",
        "rename I B", "rename S/Fenly.app I", "fsync A", "fsync S"},
       {"note cannot exchange B and I" + why, "rename I S/Fenly.app", "rename B I", "fsync A",
        "fsync S"}},
  };
  for (const auto& m : modes) {
    std::vector<std::string> swap = staged, rollback = staged;
    swap.insert(swap.end(), m.Swap.begin(), m.Swap.end());
    rollback.insert(rollback.end(), m.Swap.begin(), m.Swap.end());
    // The trial launch started: the host is told so.
    for (auto* v : {&swap, &rollback}) v->push_back("create U/launched");
    rollback.insert(rollback.end(), m.Rollback.begin(), m.Rollback.end());
    const struct {
      const char* Name;
      const char* Trial;
      std::vector<std::string> WantLaunches;
      std::string WantInstalled, WantBackup;
      std::vector<std::string> Want;
    } cases[] = {
        {"installed", "touch @U/healthy;", {"new id"}, "2.0.0", "1.0.0", swap},
        {"rolled back", "exit 1;", {"new id", "previous rollback"}, "1.0.0", "", rollback},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(m.Name);
      vorn::TempDir t;
      const std::string log = t.Path + "/log";
      std::vector<std::pair<std::regex, std::string>> names;
      std::vector<std::string> env = faults("VORN_FAULT_LOG=" + log);
      if (!m.Exchange) env.push_back("VORN_FAULT_NOEXCHANGE=ENOTSUP");
      vorn::play({.Name = c.Name,
                  .NewBehaviour = c.Trial,
                  .Setup =
                      [&](vorn::Update& u) {
                        for (auto [path, name] : {std::pair{u.Apps + "/.vorn-stage-[0-9]+", "S"},
                                                  {u.Backup, "B"},
                                                  {u.Installed, "I"},
                                                  {u.Apps, "A"},
                                                  {u.UpdateDir, "U"}})
                          names.emplace_back(std::regex(path), name);
                      },
                  .Env = env,
                  .WantInstalled = c.WantInstalled,
                  .WantBackup = c.WantBackup,
                  .WantLaunches = c.WantLaunches});
      std::vector<std::string> got;
      for (std::string line : lines(log, "")) {
        for (const auto& [pattern, name] : names) line = std::regex_replace(line, pattern, name);
        if (line.starts_with("create S/")) line = "create S/...";
        if (got.empty() || got.back() != line) got.push_back(line);
      }
      EXPECT_EQ(c.Want, got) << c.Name;
    }
  }
}
#endif

#ifdef VORN_FAULTS
namespace {

// installwith runs the installer once, approved and with its host gone, in the test's
// environment with the fault settings given added.
vorn::Ran installwith(const vorn::Update& u, const std::vector<std::string>& settings) {
  std::vector<std::string> env;
  for (char** e = environ; *e; e++) env.push_back(*e);
  for (const auto& f : faults("VORN_FAULT_NONE=1")) env.push_back(f);
  for (const auto& s : settings) env.push_back(s);
  vorn::spit(u.UpdateDir + "/commit", "");
  return vorn::runprog({u.UpdateDir + "/vorn-install", u.Installed, u.Id, "999999999"}, env);
}

// names lists the entries of dir.
std::set<std::string> names(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename());
  return out;
}

}  // namespace

TEST(Faults, StageChangedDuringExtraction) {
  // Another process changes the stage while the installer is still extracting (a second
  // launch of the app cleaning up, say), or after "ready" while the host quits: the
  // executable and the version are there, but part of the app is not as it was
  // unpacked. Nothing may be swapped in.
  const struct {
    const char* Name;
    const char* Command;  // run in the stage
    bool Waiting;         // after "ready", by the host; else as the last file is created
    const char* WantErr;
  } cases[] = {
      {"a folder removed", "rm -rf Fenly.app/Contents/Frameworks", false,
       "panic: the stage was changed by another process: lstat ..."},
      {"a file cut short", "truncate -s 1 Fenly.app/Contents/Frameworks/lib.dylib", false,
       "panic: the stage was changed by another process: ..."},
      {"a file replaced by a folder",
       "rm Fenly.app/Contents/Frameworks/lib.dylib && mkdir Fenly.app/Contents/Frameworks/lib.dylib",
       false, "panic: the stage was changed by another process: ..."},
      {"a folder removed after ready", "rm -rf Fenly.app/Contents/Frameworks", true,
       "panic: the stage was changed by another process: lstat ..."},
  };
  for (const auto& c : cases) {
    const std::string command = c.Command;
    vorn::play({
        .Name = c.Name,
        .Prepare =
            [](vorn::Update& u) {
              vorn::spit(u.New + "/Contents/Frameworks/lib.dylib", std::string(4096, 'l'));
              vorn::spit(u.New + "/Contents/Resources/zlast.bin", "last");
            },
        .Setup =
            [](vorn::Update& u) {
              // Entries in name order, so that the Frameworks are unpacked before zlast.bin.
              const std::string zip = u.UpdateDir + "/bundle.zip";
              fs::remove(zip);
              ASSERT_EQ(0, vorn::runprog({"/bin/sh", "-c",
                                          "find Fenly.app | LC_ALL=C sort | zip -qy -@ " + zip},
                                         {}, fs::path(u.New).parent_path())
                               .Status);
              const std::string bytes = vorn::slurp(zip);
              vorn::spit(u.UpdateDir + "/manifest.json",
                         vorn::signedmanifest(vorn::releasetext(
                             "2.0.0", static_cast<std::int64_t>(bytes.size()),
                             vorn::sha256hex(bytes))));
            },
        .Host = c.Waiting ? "cd @U/../apps/.vorn-stage-* && " + command + " && touch @U/commit"
                          : "touch @U/commit",
        .Env = faults(c.Waiting ? "VORN_FAULT_NONE=1" : "VORN_FAULT_MEANWHILE=zlast.bin " + command),
        .WantStatus = 2,
        .WantErr = c.WantErr,
        .WantInstalled = "1.0.0",
        .WantBackup = "",
    });
  }
}

TEST(Faults, NothingInstalledButOneBackup) {
  // A run ended between the two renames of a volume without the exchange left nothing at
  // the installed path and the previous version at its backup name. The next run that
  // holds the lock puts that backup back first, says so, and goes on; where there is
  // more than one backup, or no lock, it cannot tell and leaves them.
  const std::string other = "ffeeddccbbaa99887766554433221100";
  const struct {
    const char* Name;
    int Backups;
    const char* Setting;
    bool WantRestored;
  } cases[] = {{"one backup", 1, "VORN_FAULT_NONE=1", true},
               {"two backups", 2, "VORN_FAULT_NONE=1", false},
               {"a volume without locks", 1, "VORN_FAULT_NOLOCK=1", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    vorn::Update u;
    u.app(u.New, "new", "2.0.0", u.expand("touch @U/healthy;"));
    u.publish("2.0.0");
    const std::string backup = u.Installed + ".previous-" + other;
    fs::rename(u.Installed, backup);
    if (c.Backups == 2) fs::copy(backup, u.Installed + ".previous-" + std::string(32, '0'),
                                 fs::copy_options::recursive);
    vorn::TempDir t;
    const std::string log = t.Path + "/log";
    vorn::Ran ran = installwith(u, {c.Setting, "VORN_FAULT_LOG=" + log});
    const std::vector<std::string> told = lines(log, "note ");
    if (c.WantRestored) {
      EXPECT_EQ(0, ran.Status) << ran.Err;
      EXPECT_EQ(std::vector<std::string>{"note nothing was at " + u.Installed +
                                         ": put its backup " + backup + " back"},
                told);
      EXPECT_NE(std::string::npos, u.version(u.Installed).find("2.0.0"));
      EXPECT_NE(std::string::npos, u.version(u.Backup).find("1.0.0"));
      EXPECT_FALSE(fs::exists(backup));
    } else {
      EXPECT_EQ(2, ran.Status);
      EXPECT_EQ("panic: invalid package", ran.Err.substr(0, ran.Err.find('\n')));
      EXPECT_EQ(std::vector<std::string>{}, told);
      EXPECT_FALSE(fs::exists(u.Installed));
      EXPECT_TRUE(complete(backup));
    }
  }
}

TEST(Faults, StaleStages) {
  // Stages left by runs ended by a kill or a power cut go once a run holds the lock on
  // the bundle's folder, before it makes its own: no other run can be using them then.
  // Names that are not a stage's stay, and so does everything where the volume cannot lock.
  const std::set<std::string> stale = {".vorn-stage-0", ".vorn-stage-12345",
                                       ".vorn-stage-4294967295"};
  const std::set<std::string> others = {".vorn-stage-4294967296", ".vorn-stage-12a",
                                        ".vorn-stage-", ".vorn-stage-7", ".vorn-stage-8",
                                        ".vorn-probe-1", "Other.app"};
  for (const char* setting : {"VORN_FAULT_NONE=1", "VORN_FAULT_NOLOCK=1"}) {
    SCOPED_TRACE(setting);
    const bool locks = std::string_view(setting) == "VORN_FAULT_NONE=1";
    vorn::Update u;
    u.app(u.New, "new", "2.0.0", u.expand("touch @U/healthy;"));
    u.publish("2.0.0");
    for (const auto& name : stale) u.app(u.Apps + "/" + name + "/Fenly.app", "stale", "0.1.0", "");
    for (const auto& name : others) {
      if (name == ".vorn-stage-7")
        fs::create_directory_symlink(u.Root.Path + "/new", u.Apps + "/" + name);
      else if (name == ".vorn-stage-8")
        vorn::spit(u.Apps + "/" + name, "a file");
      else
        vorn::spit(u.Apps + "/" + name + "/keep", "");
    }
    vorn::Ran ran = installwith(u, {setting});
    EXPECT_EQ(0, ran.Status) << ran.Err;
    std::set<std::string> want = others;
    want.insert({"Fenly.app", "Fenly.app.previous-" + u.Id});
    if (!locks) want.insert(stale.begin(), stale.end());
    EXPECT_EQ(want, names(u.Apps));
    EXPECT_TRUE(complete(u.Root.Path + "/new/Fenly.app"));  // not removed through the link
  }
}
#endif

#ifdef VORN_FAULTS
TEST(Faults, KilledAtEachRenameAndFlush) {
  // The installer killed on entry of each rename, exchange and flush of an update and of
  // a rollback, the call itself never made. With the exchange a whole version is at the
  // installed path every time; without it, a kill between the two renames of a pair
  // leaves it only at the backup name. Either way the next run (approved, host gone)
  // ends with one whole app installed and no stage beside it.
  const struct {
    const char* Name;
    const char* Trial;
    bool Exchange;
  } cases[] = {{"update", "touch @U/healthy;", true},
               {"rollback", "exit 1;", true},
               {"update without exchange", "touch @U/healthy;", false},
               {"rollback without exchange", "exit 1;", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string noexchange = c.Exchange ? "VORN_FAULT_NONE=1" : "VORN_FAULT_NOEXCHANGE=ENOTSUP";
    // How many such calls a whole run makes: each is a moment to be killed at.
    std::size_t moments = 0;
    {
      vorn::Update u;
      u.app(u.New, "new", "2.0.0", u.expand(c.Trial));
      u.publish("2.0.0");
      vorn::TempDir t;
      const std::string log = t.Path + "/log";
      ASSERT_EQ(0, installwith(u, {noexchange, "VORN_FAULT_LOG=" + log}).Status);
      for (const std::string& line : lines(log, ""))
        if (!line.starts_with("create ") && !line.starts_with("kill ") && !line.starts_with("note "))
          moments++;
      ASSERT_GE(moments, 4u);
    }
    for (std::size_t n = 1; n <= moments; n++) {
      SCOPED_TRACE("killed at call " + std::to_string(n));
      vorn::Update u;
      u.app(u.New, "new", "2.0.0", u.expand(c.Trial));
      u.publish("2.0.0");
      vorn::Ran killed = installwith(u, {noexchange, "VORN_FAULT_KILLAT=" + std::to_string(n)});
      ASSERT_EQ(128 + SIGKILL, killed.Status) << killed.Err;
      if (c.Exchange) {
        EXPECT_TRUE(complete(u.Installed));
        // Nor is the previous version ever where the next run would remove it.
        EXPECT_TRUE(u.version(u.Installed).find("1.0.0") != std::string::npos ||
                    u.version(u.Backup).find("1.0.0") != std::string::npos);
      } else {
        EXPECT_TRUE(complete(u.Installed) || complete(u.Backup));
      }

      vorn::Ran next = installwith(u, {noexchange});
      EXPECT_TRUE(next.Status == 0 ||
                  next.Err.substr(0, next.Err.find('\n')) == "panic: backup exists")
          << next.Err;
      EXPECT_TRUE(complete(u.Installed));
      EXPECT_EQ(std::vector<std::string>{}, u.stages());
      for (const auto& name : names(u.Apps))
        EXPECT_TRUE(name == "Fenly.app" || name == "Fenly.app.previous-" + u.Id) << name;
    }
  }
}
#endif
