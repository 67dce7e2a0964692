#include "run.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <random>
#include <thread>

#include "alive.h"
#include "asar.h"
#include "base64.h"
#include "config.h"
#include "fail.h"
#include "install.h"
#include "json.h"
#include "log.h"
#include "manifest.h"
#include "paths.h"
#include "platform.h"
#include "rules.h"
#include "unpack.h"

namespace vorn {
namespace {

// parsepid reads a decimal integer with an optional sign, nothing else, within 64 bits.
Error parsepid(std::string_view text, std::int64_t* out) {
  const std::string quoted = "process id \"" + std::string(text) + "\"";
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return "invalid " + quoted + ": not a decimal integer";
  // Accumulate the magnitude as unsigned; the negative range is one larger.
  const std::uint64_t limit =
      negative ? std::uint64_t{1} << 63 : std::uint64_t{std::numeric_limits<std::int64_t>::max()};
  std::uint64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return "invalid " + quoted + ": not a decimal integer";
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (v > (limit - d) / 10) return "invalid " + quoted + ": out of the 64-bit range";
    v = v * 10 + d;
  }
  *out = negative ? static_cast<std::int64_t>(0 - v) : static_cast<std::int64_t>(v);
  return none;
}

// initialwd is the directory we were started in: PWD when it is absolute and names
// the current directory (it keeps the host's spelling), else the system's path.
Error initialwd(std::string* out) {
  const char* pwd = std::getenv("PWD");
  struct stat a, b;
  if (pwd != nullptr && pwd[0] == '/' && ::stat(pwd, &a) == 0 && ::stat(".", &b) == 0 &&
      a.st_dev == b.st_dev && a.st_ino == b.st_ino) {
    *out = pwd;
    return none;
  }
  std::string buf(4096, '\0');
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) return std::string("getwd: ") + std::strerror(errno);
    buf.resize(buf.size() * 2);
  }
  *out = buf.c_str();
  return none;
}

// exepath is the path we were launched under, made absolute but never resolved:
// the update directory is where the host put us, not where a link points.
Error exepath(std::string* out) {
  std::string p;
  if (!launchpath(&p)) return kNoExecutablePath;
  if (p[0] != '/') {
    if (p.size() > 2 && p.compare(0, 2, "./") == 0) p.erase(0, 2);
    std::string wd;
    if (Error e = initialwd(&wd)) return e;
    p = wd + "/" + p;
  }
  *out = std::move(p);
  return none;
}

// backups lists the backups of installed in its directory: its name, ".previous-" and
// an update id.
std::vector<std::string> backups(const std::string& installed) {
  const std::string prefix = base(installed) + kBackupInfix;
  std::vector<std::string> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(parent(installed), ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename();
    if (name.size() != prefix.size() + 32 || !name.starts_with(prefix)) continue;
    std::string unused;
    if (unhex(std::string_view(name).substr(prefix.size()), &unused)) continue;
    if (it->is_directory(ec) && !it->is_symlink(ec)) out.push_back(it->path());
  }
  return out;
}

// restore puts the one backup of installed back when nothing is at installed: an
// update ended by a kill or a power cut between its two renames (where the volume
// cannot exchange two folders) left the app there and nobody to bring it back. Only a
// run holding the lock does it, when no other run can be between those renames.
void restore(const std::string& installed) {
  struct stat st;
  if (::lstat(installed.c_str(), &st) == 0 || errno != ENOENT) return;
  const std::vector<std::string> found = backups(installed);
  if (found.size() != 1) return;
  int r;
  do r = ::rename(found[0].c_str(), installed.c_str());
  while (r != 0 && errno == EINTR);
  if (r != 0) return;  // the check of the bundle below tells
  flushdir(parent(installed));
  note("nothing was at " + installed + ": put its backup " + found[0] + " back");
}

// sweep removes the stages in dir that other runs left: a run ended by a signal, a
// kill or a power cut leaves its stage behind. While we hold the lock on dir no other
// run works there, so every stage in it is stale.
void sweep(const std::string& dir) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename();
    if (!name.starts_with(kStagePrefix)) continue;
    // A stage's name ends in a decimal u32, as mkstage makes it.
    const std::string_view digits = std::string_view(name).substr(std::strlen(kStagePrefix));
    const char* last = digits.data() + digits.size();
    std::uint32_t n;
    const auto [stop, err] = std::from_chars(digits.data(), last, n);
    if (digits.empty() || err != std::errc() || stop != last) continue;
    std::error_code kind;
    if (it->is_directory(kind) && !it->is_symlink(kind)) removeall(it->path());
  }
}

// checkin is phase one: how we were invoked, from where, and the signed package.
void checkin(Run* run, int argc, char** argv) {
  require(argc == 4);
  must(parsepid(argv[3], &run->Host));
  run->Installed = argv[1];
  run->Id = argv[2];
  // A host id of 0 or below names a process group (0: our own, which always answers), so
  // the host could never be seen to exit: refused now, not after the whole host wait.
  require(run->Id.size() == 32 && !run->Installed.empty() && run->Installed[0] == '/' &&
          run->Host > 0);
  std::string unused;
  must(unhex(run->Id, &unused));

  std::string self;
  must(exepath(&self));
  run->UpdateDir = parent(self);
  require(base(run->UpdateDir) == kUpdatePrefix + run->Id);
  require(base(run->Installed) == kBundleName);
  // One update of a bundle at a time: another run would move bundles from under this
  // one. The lock is asked before the bundle is looked for, since between the two
  // renames of another run's swap it is away for a moment. The lock on the bundle's
  // directory needs no file of its own, and the system releases it however the run ends.
  bool held = true;
  const Error locked = lock(parent(run->Installed), &run->Lock, &held);
  if (!locked && !held) must("another update of " + run->Installed + " is in progress");
  if (run->Lock.Fd >= 0) restore(run->Installed);
  require(exists(join(run->Installed, kExecutable)));
  must(locked);  // the bundle is there, so its directory should have opened

  run->Step = "verifying the package";
  std::string manifest;
  must(readall(join(run->UpdateDir, kManifestFile), &manifest));
  must(open(join(run->UpdateDir, kBundleFile), &run->Archive));
  // bundle.zip stays writable by others after it was hashed, in place or through a
  // shared mapping that moves no timestamp. Hashing and extracting a private copy
  // makes the bytes unpacked exactly the bytes verified.
  must(privatecopy(run->UpdateDir, &run->Archive));
  must(size(run->Archive, &run->Size));
  run->Version = verify(run->Archive, manifest, kPlatform, kReleaseKey);
}

// mkstage creates a fresh stage directory in parent, drawing another random name on
// each collision.
Error mkstage(const std::string& parent, std::string* out) {
  std::random_device source;
  std::string path;
  int err = EEXIST;
  for (int i = 0; i < 10000 && err == EEXIST; i++) {
    path = join(parent, kStagePrefix + std::to_string(std::uint32_t{source()}));
    if (::mkdir(path.c_str(), 0700) == 0) {
      // Exactly 0700: a umask that takes the owner's own bits would leave a stage
      // nothing can be unpacked into.
      if (::chmod(path.c_str(), 0700) != 0) {
        err = errno;
        ::rmdir(path.c_str());
        return oserror("chmod", path, err);
      }
      *out = path;
      return none;
    }
    err = errno;
  }
  return oserror("mkdir", path, err);
}

// packaged reads the unpacked app's package.json: the version file, or, when the app's
// folder was packed into an archive instead, the file of that name at its root. An
// archive the reader cannot vouch for is an invalid package.
void packaged(const std::string& staged, std::string* out) {
  const std::string file = join(staged, kVersionFile);
  const std::string asar = join(staged, kAsarFile);
  struct stat st;
  if (exists(file) || ::stat(asar.c_str(), &st) != 0) {
    must(readall(file, out));
    return;
  }
  require(S_ISREG(st.st_mode));
  File f;
  must(open(asar, &f));
  Error io;
  if (refused(asarfile(f, base(kVersionFile), out, &io))) {
    must(io);
    invalid();
  }
}

// stage is phase two: the new bundle unpacked beside the installed one, proven to
// be the signed release, and "ready" for the host.
void stage(Run* run) {
  run->Step = "staging the new version";
  if (run->Lock.Fd >= 0) sweep(parent(run->Installed));
  std::string dir;
  must(mkstage(parent(run->Installed), &dir));
  run->Stage = dir;
  defer(run, [dir] { removeall(dir); });
  unpack(run->Archive, run->Size, dir, kBundleName, &run->Unpacked);
  must(close(&run->Archive));

  const std::string staged = join(dir, kBundleName);
  require(exists(join(staged, kExecutable)));
  // The version is read where the exact names lead on any volume, or the package is
  // invalid: neither a name that the Mac's volume takes for one on the way, nor a
  // package.json whose version Electron reads otherwise than this decoder.
  const Children children = [&](const std::string& folder) {
    std::vector<std::string> names;
    must(list(join(staged, folder), &names));
    return names;
  };
  require(!misspelt(kBundleName, kVersionFile, children) &&
          !misspelt(kBundleName, kAsarFile, children));
  std::string text;
  packaged(staged, &text);
  require(!ambiguous(kVersionFile, text));
  Release package;
  must(decode(text, &package));
  require(package.Version == run->Version);
  // Once "ready" is out the host may quit and the swap follow at once: a power loss
  // after it must not find empty or torn files in the installed bundle.
  must(persist(dir));
  must(intact(run->Unpacked));
  must(writefile(join(run->UpdateDir, kReadyMarker), "", 0600));
}

// quiet tells whether the host asked for a quiet trial: a regular file by that name in
// dir, not reached through a link. Only the host writes it, and only as such a file;
// anything else there is not its request, and the trial is the ordinary one.
bool quiet(const std::string& dir) {
  struct stat st;
  return ::lstat(join(dir, kQuietMarker).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// handover is phase three: once the host is gone and approved, swap and report.
void handover(Run* run) {
  run->Step = "waiting for the host to exit";
  for (int i = 0; i < kHostPolls && alive(run->Host); i++) std::this_thread::sleep_for(kPoll);
  require(!alive(run->Host) && exists(join(run->UpdateDir, kCommitMarker)));
  // Read once, with the approval: a marker that appears later changes no trial under way.
  const bool quiet_trial = quiet(run->UpdateDir);

  run->Step = "installing the new version";
  // The host may have run long after "ready", and others may write beside the stage.
  must(intact(run->Unpacked));
  must(vorn::swap(run->Installed, join(run->Stage, kBundleName), kExecutable, run->UpdateDir,
                  run->Id, quiet_trial));
  // One unbuffered write before the cleanup: if the host closed the pipe, SIGPIPE ends
  // us here and the stage directory stays, rather than a success nobody can read.
  static constexpr char kFinished[] = "finished\n";
  ssize_t unused = ::write(STDOUT_FILENO, kFinished, sizeof kFinished - 1);
  (void)unused;
}

}  // namespace

void defer(Run* run, std::function<void()> action) { run->Cleanup.push_back(std::move(action)); }

void cleanup(Run& run) {
  while (!run.Cleanup.empty()) {
    std::function<void()> action = std::move(run.Cleanup.back());
    run.Cleanup.pop_back();
    try {
      action();
    } catch (...) {
      // A cleanup action's failure must not hide the run's own outcome.
    }
  }
}

void start(Run* run, int argc, char** argv) {
  checkin(run, argc, argv);
  stage(run);
  handover(run);
}

}  // namespace vorn
