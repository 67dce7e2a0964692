#include "install.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#ifdef __APPLE__
#include <libproc.h>
#endif
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "config.h"
#include "testing.h"

extern char** environ;

namespace vorn {
namespace {

namespace fs = std::filesystem;

constexpr char kId[] = "0123456789abcdefABCDEF0123456789";

// app writes a fake bundle at bundle whose Contents/version is version and whose
// executable records the environment it was given in rec.env and then its process id in
// rec, and then does then. Without /proc the environment as exec gave it cannot be read:
// rec.env then holds only the trial variable, as the shell sees it.
void app(const std::string& bundle, const std::string& version, const std::string& rec,
         const std::string& then, mode_t mode = 0755) {
  spit(bundle + "/Contents/version", version);
  std::string script = "#!/bin/sh\nr='" + rec + "'\n";
  script += "if [ -r /proc/$$/environ ]; then tr '\\0' '\\n' < /proc/$$/environ; ";
  script += "else echo \"${VORN_TRIAL+VORN_TRIAL=$VORN_TRIAL}\"; fi > \"$r.env\"\n";
  script += "echo $$ > \"$r.tmp\" && mv \"$r.tmp\" \"$r\"\n";  // the record is whole
  spit(bundle + "/" + kExecutable, script + then + "\n", mode);
}

// Launched is what a fake application recorded about its start.
struct Launched {
  pid_t Pid = 0;
  std::vector<std::string> Env;
};

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// await waits (up to 10 s, against hangs) for the record rec and reads it; false when
// the application never got that far.
bool await(const std::string& rec, Launched* out) {
  for (int i = 0; i < 1000 && !fs::exists(rec); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!fs::exists(rec)) return false;
  out->Pid = std::stoi(slurp(rec));
  out->Env = lines(slurp(rec + ".env"));
  return true;
}

// children lists our child processes, ended but uncollected ones included.
std::set<pid_t> children() {
  std::set<pid_t> out;
#ifdef __APPLE__
  // Zeroed first, so that only filled slots count, whether the result counts ids or bytes.
  std::vector<pid_t> pids(4096);
  int n =
      ::proc_listchildpids(::getpid(), pids.data(), static_cast<int>(pids.size() * sizeof(pid_t)));
  for (int i = 0; i < n && i < static_cast<int>(pids.size()); i++)
    if (pids[i] > 0) out.insert(pids[i]);
#else
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "children");
    for (pid_t pid; in >> pid;) out.insert(pid);
  }
#endif
  return out;
}

// finish kills *pid and collects it unless a trial watcher did, and forgets it.
void finish(pid_t* pid) {
  if (*pid <= 0) return;
  ::kill(*pid, SIGKILL);
  ::waitpid(*pid, nullptr, 0);
  *pid = 0;
}

// gone waits (up to tries times 10 ms) for pid to end and be collected.
bool gone(pid_t pid, int tries) {
  for (int i = 0; i < tries && ::kill(pid, 0) == 0; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return ::kill(pid, 0) != 0;
}

TEST(Move, RefusesExistingDirectory) {
  const struct {
    const char* Name;
    bool Itself;  // the destination is the source's own name
  } cases[] = {{"onto an empty directory", false}, {"onto its own name", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TempDir dir;
    const std::string from = dir.Path + "/from", to = c.Itself ? from : dir.Path + "/to";
    spit(from + "/mark", "source");
    fs::create_directory(to);
    EXPECT_EQ(kRenameFailed, move(from, to));
    EXPECT_EQ("source", slurp(from + "/mark"));
    if (!c.Itself) {
      EXPECT_TRUE(fs::is_empty(to));
    }
  }
}

TEST(Move, ReplacesWhatIsNotADirectory) {
  const struct {
    const char* Name;
    bool Directory;    // the source is a directory, else a file
    const char* Dest;  // "file", "link" (to a directory: replaced, not entered) or "" (none)
  } cases[] = {{"file onto a file", false, "file"},
               {"file onto a link to a directory", false, "link"},
               {"directory onto nothing", true, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TempDir dir;
    const std::string from = dir.Path + "/from", to = dir.Path + "/to";
    const std::string mark = c.Directory ? "/mark" : "";
    spit(from + mark, "source");
    spit(dir.Path + "/target/mark", "target");
    if (std::string(c.Dest) == "file") spit(to, "old");
    if (std::string(c.Dest) == "link") fs::create_directory_symlink(dir.Path + "/target", to);
    EXPECT_EQ(none, move(from, to));
    EXPECT_FALSE(fs::exists(fs::symlink_status(from)));
    EXPECT_FALSE(fs::is_symlink(to));
    EXPECT_EQ("source", slurp(to + mark));
    EXPECT_EQ("target", slurp(dir.Path + "/target/mark"));
  }
}

TEST(Move, SameDirectoryUnderAnotherName) {
  // A second name for one directory, as a case-insensitive volume gives a case-only
  // rename: here through a link to the parent.
  TempDir dir;
  spit(dir.Path + "/app/mark", "source");
  fs::create_directory_symlink(dir.Path, dir.Path + "/via");
  EXPECT_EQ(none, move(dir.Path + "/app", dir.Path + "/via/app"));
  EXPECT_EQ("source", slurp(dir.Path + "/app/mark"));
}

TEST(Move, SourceAppearingWhileRetrying) {
  TempDir dir;
  const std::string from = dir.Path + "/from", to = dir.Path + "/to";
  std::thread late([&] {
    std::this_thread::sleep_for(5 * kPoll);
    spit(dir.Path + "/making/mark", "late");
    fs::rename(dir.Path + "/making", from);  // whole, or move could take it half made
  });
  Error e = move(from, to);
  late.join();
  EXPECT_EQ(none, e);
  EXPECT_EQ("late", slurp(to + "/mark"));
  EXPECT_FALSE(fs::exists(from));
}

struct Launch : testing::Test {
  TempDir Dir;
  std::string Bundle = Dir.Path + "/Fenly.app";
  std::string Exe = Bundle + "/" + kExecutable;
  std::string Rec = Dir.Path + "/rec";
  pid_t Pid = 0;  // what we launched, killed at the end

  ~Launch() override { finish(&Pid); }
};

TEST_F(Launch, Environment) {
#ifndef __linux__
  GTEST_SKIP() << "reads the environment exec gave the application from /proc (Linux only)";
#endif
  app(Bundle, "app", Rec, "exit 0");
  // Our own environment, with a trial variable inherited twice and names given twice.
  const char* ours[] = {"PATH=/usr/bin:/bin", "VORN_TRIAL=old",  "PWD=/nowhere",
                        "VORN_DUP=first",     "VORN_DUP=second", "VORN_TRIAL=older",
                        "PATH=/elsewhere",    "VORN_EMPTY=",     nullptr};
  char** saved = environ;
  environ = const_cast<char**>(ours);
  std::shared_ptr<Process> p;
  Error e = launch(Exe, kId, &p);
  environ = saved;
  ASSERT_EQ(none, e);
  Pid = p->Pid;
  Launched got;
  ASSERT_TRUE(await(Rec, &got));
  EXPECT_EQ(Pid, got.Pid);
  const std::vector<std::string> want = {"PATH=/usr/bin:/bin", "PWD=/nowhere", "VORN_DUP=first",
                                         "VORN_EMPTY=", std::string("VORN_TRIAL=") + kId};
  EXPECT_EQ(want, got.Env);
}

TEST_F(Launch, ProcessState) {
#ifndef __linux__
  GTEST_SKIP() << "reads the launched process's state from /proc (Linux only)";
#endif
  // Perl, unlike the shell, keeps the signal mask it starts with; the status it copies
  // shows it. Its own descriptors are close-on-exec, so once it has become sleep, /proc
  // shows only what launch passed on.
  std::string script = "#!/usr/bin/perl\n";
  script += "open(my $in, '<', '/proc/self/status') or die;\n";
  script += "open(my $out, '>', '" + Rec + "') or die;\n";
  script += "print {$out} <$in>;\nclose($out) or die;\nexec('/bin/sleep', '600');\n";
  spit(Exe, script, 0755);
  // A descriptor of ours without close-on-exec, a blocked signal and ignored ones, as
  // a host that ignores hang-up and interrupt would hand them down.
  int leak = ::open((Dir.Path + "/leak").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(leak, 3);
  sigset_t usr1, saved;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &usr1, &saved);
  auto ignored = std::signal(SIGUSR2, SIG_IGN);
  auto hup = std::signal(SIGHUP, SIG_IGN);
  auto intr = std::signal(SIGINT, SIG_IGN);
  std::shared_ptr<Process> p;
  Error e = launch(Exe, kRollback, &p);
  std::signal(SIGUSR2, ignored);
  std::signal(SIGHUP, hup);
  std::signal(SIGINT, intr);
  ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  ::close(leak);
  ASSERT_EQ(none, e);
  Pid = p->Pid;
  const std::string proc = "/proc/" + std::to_string(Pid);
  for (int i = 0; i < 1000 && slurp(proc + "/comm") != "sleep\n"; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ("sleep\n", slurp(proc + "/comm"));

  EXPECT_EQ(fs::canonical(Bundle + "/Contents/MacOS"), fs::read_symlink(proc + "/cwd"));
  std::map<std::string, std::string> fds;
  for (const auto& fd : fs::directory_iterator(proc + "/fd"))
    fds[fd.path().filename()] = fs::read_symlink(fd.path());
  const std::map<std::string, std::string> null = {
      {"0", "/dev/null"}, {"1", "/dev/null"}, {"2", "/dev/null"}};
  EXPECT_EQ(null, fds);
  EXPECT_EQ(::getpgrp(), ::getpgid(Pid));
  const std::string status = slurp(Rec);
  EXPECT_NE(std::string::npos, status.find("SigBlk:\t0000000000000000\n")) << status;
  // exec would keep what was ignored; the app gets those signals at their default.
  // (Perl ignores SIGFPE itself, and glibc's spawn leaves its own two signals ignored.)
  std::size_t ign = status.find("SigIgn:\t");
  ASSERT_NE(std::string::npos, ign);
  const std::uint64_t mask = std::stoull(status.substr(ign + 8, 16), nullptr, 16);
  for (int sig : {SIGHUP, SIGINT, SIGUSR2}) EXPECT_EQ(0u, mask & (1ull << (sig - 1))) << sig;
}

TEST_F(Launch, Failures) {
  if (!execfailuresseen())
    GTEST_SKIP() << "this system's posix_spawn does not report a failed exec";
  const std::string macos = Bundle + "/Contents/MacOS";
  const struct {
    const char* Name;
    const char* Make;  // "script" (not executable), "dir" (empty), "file" (instead of MacOS)
    std::string Want;
  } cases[] = {
      {"missing working directory", "", "chdir " + macos + ": No such file or directory"},
      {"working directory is a file", "file", "chdir " + macos + ": Not a directory"},
      {"missing executable", "dir", "exec " + Exe + ": No such file or directory"},
      {"executable without execute permission", "script", "exec " + Exe + ": Permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    std::error_code ec;
    fs::remove_all(Bundle, ec);
    const std::string make = c.Make;
    if (make == "script") app(Bundle, "app", Rec, "exit 0", 0644);
    if (make == "dir") fs::create_directories(macos);
    if (make == "file") spit(macos, "");
    const std::set<pid_t> before = children();
    std::shared_ptr<Process> p;
    EXPECT_EQ(c.Want, launch(Exe, kId, &p));
    EXPECT_EQ(nullptr, p);
    EXPECT_EQ(before, children());  // nothing left behind, not even uncollected
  }
}

struct Swap : testing::Test {
  TempDir Dir;
  std::string Installed = Dir.Path + "/apps/Fenly.app";
  std::string Staged = Dir.Path + "/apps/.vorn-stage-1/Fenly.app";
  std::string Backup = Installed + kBackupInfix + kId;
  std::string Update = Dir.Path + "/vorn-" + kId;
  std::string Exe = Installed + "/" + kExecutable;
  Launched Old, New;  // what each version recorded, if it was launched
  std::set<pid_t> Ours = children();

  // stray kills and collects what we started since, recorded or not.
  void stray() {
    for (pid_t pid : children())
      if (!Ours.count(pid)) finish(&pid);
  }
  ~Swap() override { stray(); }
};

TEST_F(Swap, Outcomes) {
  const std::string healthy = "touch '" + Update + "/healthy'; exec sleep 600";
  const struct {
    const char* Name;
    // Before swap: a "leftover" backup, a "dangling" link as the backup, a stale "healthy"
    // marker; or a "late" one, 50 polls in, long after an ended trial must have been seen.
    const char* Before;
    std::string NewThen;  // the new version's behaviour; "" when nothing is staged
    mode_t NewMode, OldMode;
    std::string Want;                         // "{exe}" stands for the executable's path
    const char *Installed, *Backup, *Staged;  // the versions left there
    const char *OldTrial, *NewTrial;          // "" when not launched
    bool NewRunning;
  } cases[] = {
      {"leftover backup", "leftover", "exit 0", 0755, 0755, kBackupExists, "old", "leftover", "new",
       "", "", false},
      {"healthy trial", "", healthy, 0755, 0755, "", "new", "old", "<missing>", "", kId, true},
      {"trial exits at once", "late", "exit 3", 0755, 0755, "", "old", "<missing>", "new",
       kRollback, kId, false},
      {"trial hangs", "", "exec sleep 600", 0755, 0755, "", "old", "<missing>", "new", kRollback,
       kId, false},
      {"new version not launchable", "", "exit 0", 0644, 0755, "", "old", "<missing>", "new",
       kRollback, "", false},
      {"stale healthy marker", "healthy", "exec sleep 600", 0755, 0755, "", "new", "old",
       "<missing>", "", kId, true},
      {"backup name taken by a dangling link", "dangling", "exit 0", 0755, 0755, kRenameFailed,
       "old", "<missing>", "new", kRollback, "", false},
      {"nothing staged", "", "", 0755, 0755, "", "old", "<missing>", "<missing>", kRollback, "",
       false},
      {"rollback launch fails", "", "exit 3", 0755, 0644, "exec {exe}: Permission denied", "old",
       "<missing>", "new", "", kId, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // Where a failed exec is not reported, a rollback launch cannot fail.
    if (std::string_view(c.Name) == "rollback launch fails" && !execfailuresseen()) continue;
    std::error_code ec;
    fs::remove_all(Dir.Path, ec);
    Old = New = Launched();
    app(Installed, "old", Dir.Path + "/old", "exit 0", c.OldMode);
    if (!c.NewThen.empty()) app(Staged, "new", Dir.Path + "/new", c.NewThen, c.NewMode);
    fs::create_directories(Update);
    const std::string before = c.Before;
    if (before == "leftover") spit(Backup + "/Contents/version", "leftover");
    if (before == "dangling") fs::create_symlink(Dir.Path + "/nowhere", Backup);
    if (before == "healthy") spit(Update + "/healthy", "");
    std::thread late;
    if (before == "late") {
      late = std::thread([&] {
        std::this_thread::sleep_for(50 * kPoll);
        spit(Update + "/healthy", "");
      });
    }

    Error e = vorn::swap(Installed, Staged, kExecutable, Update, kId);
    if (late.joinable()) late.join();
    std::string want = c.Want;
    if (std::size_t at = want.find("{exe}"); at != std::string::npos) want.replace(at, 5, Exe);
    EXPECT_EQ(want, e.value_or(""));

    EXPECT_EQ(c.Installed, slurp(Installed + "/Contents/version"));
    EXPECT_EQ(c.Backup, slurp(Backup + "/Contents/version"));
    EXPECT_EQ(c.Staged, slurp(Staged + "/Contents/version"));
    std::set<pid_t> launched;
    const struct {
      const char* Trial;
      Launched* Got;
      const char* Name;
    } versions[] = {{c.OldTrial, &Old, "old"}, {c.NewTrial, &New, "new"}};
    for (const auto& v : versions) {
      if (*v.Trial == '\0') continue;
      SCOPED_TRACE(v.Name);
      ASSERT_TRUE(await(Dir.Path + "/" + v.Name, v.Got));
      EXPECT_EQ(std::string(kTrialVariable) + "=" + v.Trial, v.Got->Env.back());
      launched.insert(v.Got->Pid);
    }
    // Whatever else swap started would still be our child, at least uncollected.
    std::set<pid_t> extra = children();
    for (pid_t pid : Ours) extra.erase(pid);
    for (pid_t pid : extra) EXPECT_EQ(1u, launched.count(pid)) << "unexpected process " << pid;
    if (New.Pid != 0) {
      // A rejected trial is killed and collected by its watcher.
      EXPECT_EQ(c.NewRunning, !gone(New.Pid, c.NewRunning ? 0 : 1000));
    }
    stray();
  }
}

}  // namespace
}  // namespace vorn
