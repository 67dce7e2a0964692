#include "install.h"

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "config.h"
#include "files.h"
#include "log.h"
#include "paths.h"
#include "platform.h"

extern char** environ;

namespace vorn {
namespace {

// attempt makes one rename; false when the system refused it or we did.
bool attempt(const std::string& from, const std::string& to) {
  struct stat dst;
  if (::lstat(to.c_str(), &dst) == 0 && S_ISDIR(dst.st_mode)) {
    // The system would replace an empty directory; a bundle is never put over one.
    // Two different names for from itself are a case-only rename on a case-insensitive
    // volume, which is fine.
    struct stat src;
    if (from == to || ::lstat(from.c_str(), &src) != 0 || src.st_dev != dst.st_dev ||
        src.st_ino != dst.st_ino)
      return false;
  }
  int r;
  do r = ::rename(from.c_str(), to.c_str());
  while (r != 0 && errno == EINTR);
  return r == 0;
}

// Hold keeps terminate, hang-up and interrupt requests pending while it lives, so that
// one arriving while the two versions are on their way (one in the stage, or, without
// the exchange, none at the installed path) takes effect only once both are in place. The system may
// give such a request to any thread that does not block it, so the exit watcher starts
// under a Hold and blocks them all its life.
struct Hold {
  sigset_t Old;
  Hold() {
    sigset_t block;
    sigemptyset(&block);
    for (int sig : {SIGTERM, SIGHUP, SIGINT}) sigaddset(&block, sig);
    pthread_sigmask(SIG_BLOCK, &block, &Old);
  }
  ~Hold() { pthread_sigmask(SIG_SETMASK, &Old, nullptr); }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;
};

// environment is ours with each name at its first occurrence only, without the trial
// variables we inherited, and with the new ones last. An inherited quiet variable would
// hide a visible trial or a rollback from the user, so it never passes.
std::vector<std::string> environment(std::string_view trial, bool quiet) {
  std::vector<std::string> env;
  std::unordered_set<std::string_view> seen{kTrialVariable, kQuietVariable};
  for (char** e = environ; e != nullptr && *e != nullptr; e++) {
    std::string_view entry(*e);
    if (seen.insert(entry.substr(0, entry.find('='))).second) env.emplace_back(entry);
  }
  env.push_back(std::string(kTrialVariable) + "=" + std::string(trial));
  if (quiet) env.push_back(std::string(kQuietVariable) + "=1");
  return env;
}

// collect collects p under its lock, blocking only when its exit was reported; true
// once p is collected, or is no longer ours to collect.
bool collect(Process* p, bool exited) {
  std::lock_guard<std::mutex> lock(p->Lock);
  int status;
  pid_t r;
  do r = ::waitpid(p->Pid, &status, exited ? 0 : WNOHANG);
  while (r < 0 && errno == EINTR);
  // A failed wait means the id is no longer ours to collect (a SIGCHLD ignored after
  // all, say, lets the system collect it) and may name another process already.
  if (r != 0) p->Reaped = true;
  return p->Reaped;
}

// watch is the exit watcher: it waits for p to end, collects it, and then fills the one
// slot of the completion queue ended.
void watch(std::shared_ptr<Process> p, std::shared_ptr<std::atomic<bool>> ended) {
  // The wait itself must not hold the lock, or the kill would block behind it; only
  // collecting, which returns at once once the exit is reported, happens under it.
  // When the system cannot wait for p, that is no news of its end: a healthy trial
  // must not be killed for it, so p is looked at once a poll until it is gone.
  if (!waitexit(p->Pid)) {
    while (!collect(p.get(), false)) std::this_thread::sleep_for(kPoll);
  } else {
    collect(p.get(), true);
  }
  ended->store(true);
}

// stop sends the kill signal to p alone; once p has been collected its id may name
// another process, so nothing is sent then. Errors are of no use to us.
void stop(Process& p) {
  std::lock_guard<std::mutex> lock(p.Lock);
  if (!p.Reaped) ::kill(p.Pid, SIGKILL);
}

// healthy watches the trial p until marker appears; false, with p killed, when p ended
// first or the trial window closed.
bool healthy(const std::shared_ptr<Process>& p, const std::string& marker) {
  auto ended = std::make_shared<std::atomic<bool>>(false);
  try {
    // Detached, not joined: after a healthy trial the app and the thread blocked in its
    // wait outlive swap, so the thread holds its own shared_ptrs and touches no statics.
    Hold inherited;
    std::thread(watch, p, ended).detach();
  } catch (const std::system_error&) {
    // Without a watcher only the marker or the end of the window decides.
  }
  for (int i = 0; i < kTrialPolls; i++) {
    // The process comes first: an app that writes the marker and then dies has failed.
    if (ended->load()) break;
    if (exists(marker)) return true;
    std::this_thread::sleep_for(kPoll);
  }
  stop(*p);  // not waited for: the watcher collects it
  return false;
}

// shift renames from to to as move does, without the flush: the caller flushes once
// the renames it makes together are done.
bool shift(const std::string& from, const std::string& to) {
  // The host or the system may still hold the bundle for a moment after the host exits.
  for (int i = 0; i < kRenameTries; i++) {
    if (attempt(from, to)) return true;
    std::this_thread::sleep_for(kPoll);
  }
  return false;
}

// trade exchanges the bundles at a and b in one step and flushes their directory. Where
// the volume or the system cannot (or the exchange fails for another reason), it says
// so in the log and the caller renames them one after the other, as a volume without
// the exchange always has, retries and outcomes included.
bool trade(const std::string& a, const std::string& b) {
  const int err = exchange(a, b);
  if (err == 0) {
    flushdir(parent(b));
    return true;
  }
  note("cannot exchange " + a + " and " + b + " in one step (" + std::strerror(err) +
       "): renaming them one after the other");
  return false;
}

// Put is where putin left the two versions.
enum class Put {
  In,       // the new one at installed, the previous one at its backup name
  Refused,  // the previous one still at installed, the new one in the stage (or its backup name)
  Back,     // the new one could not be moved in; the previous one is back at installed
  Stuck,    // the previous one could not be brought back
};

// putin puts staged at installed and installed at backup. Where the volume can exchange,
// the new version first takes the backup name and is then exchanged with the installed
// one, so that installed always holds a whole version and the previous one is never in
// the stage, which a later run removes as debris: a kill at any moment loses neither.
// Elsewhere two renames, with nothing at installed in between.
Put putin(const std::string& installed, const std::string& staged, const std::string& backup) {
  // Nothing holds the staged bundle, so one attempt tells; where even that fails, the
  // renames one after the other meet the fault, with their retries and outcomes.
  if (attempt(staged, backup)) {
    if (trade(backup, installed)) return Put::In;
    // No exchange: the new version goes back to the stage, and the renames follow.
    if (!shift(backup, staged)) return Put::Refused;
  }
  if (!shift(installed, backup)) return Put::Refused;
  const bool in = shift(staged, installed);
  flushdir(parent(installed));
  flushdir(parent(staged));
  if (in) return Put::In;
  return move(backup, installed) == none ? Put::Back : Put::Stuck;
}

// takeout puts the previous version back at installed from backup, and the rejected one
// into the stage, which the run removes; false when the previous one is not back.
bool takeout(const std::string& installed, const std::string& staged, const std::string& backup) {
  if (trade(backup, installed)) {
    // Should the rejected version not go, it stays at the backup name.
    if (shift(backup, staged)) flushdir(parent(backup));
    return true;
  }
  if (!shift(installed, staged)) return false;
  const bool back = shift(backup, installed);
  flushdir(parent(installed));
  flushdir(parent(staged));
  return back;
}

}  // namespace

Error move(const std::string& from, const std::string& to) {
  if (!shift(from, to)) return kRenameFailed;
  // Made durable in both directories before anything relies on it. Should a flush
  // fail, the rename stands all the same, as it would have without the flush.
  flushdir(parent(to));
  if (parent(from) != parent(to)) flushdir(parent(from));
  return none;
}

Error launch(const std::string& exe, std::string_view trial, bool quiet,
             std::shared_ptr<Process>* out) {
  auto p = std::make_shared<Process>();
  if (Error e = spawn(exe, parent(exe), environment(trial, quiet), &p->Pid)) return e;
  *out = std::move(p);
  return none;
}

Error swap(const std::string& installed, const std::string& staged, std::string_view exe,
           const std::string& dir, const std::string& id, bool quiet) {
  const std::string backup = installed + kBackupInfix + id;
  const std::string executable = join(installed, exe);
  std::shared_ptr<Process> p;
  if (exists(backup)) return kBackupExists;
  // Until both versions are where they belong, no signal may end us: a version in the
  // stage would go with it, and the renames without an exchange leave nothing at
  // installed for a moment.
  std::optional<Hold> hold(std::in_place);
  const Put put = putin(installed, staged, backup);
  hold.reset();
  if (put == Put::Stuck) return kRenameFailed;
  if (put == Put::Refused) {
    // The previous version is still in place; bring it back up whatever happens, unless
    // the user had quit it.
    if (!quiet) launch(executable, kRollback, &p);
    return kRenameFailed;
  }
  if (put == Put::In) {
    const bool started = launch(executable, id, quiet, &p) == none;
    // A trace for the host: a new version that started and failed is not one that could
    // not be started. Nothing depends on it here.
    if (started) (void)writefile(join(dir, kLaunchedMarker), "", 0600);
    if (started && healthy(p, join(dir, kHealthyMarker))) return none;
    hold.emplace();
    if (!takeout(installed, staged, backup)) return kRenameFailed;
    hold.reset();
  }
  if (quiet) return none;
  return launch(executable, kRollback, &p);
}

}  // namespace vorn
