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
#include <thread>

#include "update.h"

namespace fs = std::filesystem;

namespace {

#ifdef VORN_FAULTS
std::vector<std::string> faults(const std::string& setting) {
  return {std::string("LD_PRELOAD=") + VORN_FAULTS, "ASAN_OPTIONS=verify_asan_link_order=0",
          setting};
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
  const vorn::Scenario cases[] = {
      {.Name = "installed bundle cannot be moved aside",
       .Env = faults("VORN_FAULT_RENAME=*/apps/Fenly.app *.previous-*"),
       .WantStatus = 2,
       .WantErr = "panic: rename failed",
       .WantInstalled = "1.0.0",
       .WantBackup = "",
       .WantLaunches = {"previous rollback"}},
      {.Name = "new bundle cannot be moved in",
       .Env = faults("VORN_FAULT_RENAME=*/.vorn-stage-*/Fenly.app */apps/Fenly.app"),
       .WantInstalled = "1.0.0",
       .WantBackup = "",
       .WantLaunches = {"previous rollback"}},
      {.Name = "rejected version cannot be moved out",
       .NewBehaviour = "exit 1;",
       .Env = faults("VORN_FAULT_RENAME=*/apps/Fenly.app */.vorn-stage-*/Fenly.app"),
       .WantStatus = 2,
       .WantErr = "panic: rename failed",
       .WantInstalled = "2.0.0",
       .WantBackup = "1.0.0",
       .WantLaunches = {"new id"}},
      {.Name = "backup cannot be moved back",
       .NewBehaviour = "exit 1;",
       .Env = faults("VORN_FAULT_RENAME=*.previous-* */apps/Fenly.app"),
       .WantStatus = 2,
       .WantErr = "panic: rename failed",
       .WantInstalled = "",
       .WantBackup = "1.0.0",
       .WantLaunches = {"new id"}},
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
