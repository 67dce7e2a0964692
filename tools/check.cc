#include "check.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <system_error>

#include "config.h"
#include "fail.h"
#include "files.h"
#include "json.h"
#include "manifest.h"
#include "paths.h"
#include "unpack.h"
#include "zip.h"

namespace vorn {
namespace {

constexpr std::size_t kListed = 10;                  // skipped names shown one by one
constexpr std::uint64_t kMaxVersionFile = 1u << 20;  // package.json read from the archive

// Scratch is the dry run's directory. It is removed when it goes out of scope, and by
// a janitor process when a signal ends the tool first: the janitor waits on a pipe
// that only the tool holds open.
struct Scratch {
  std::string Path;
  int Janitor = -1;  // the pipe's write end
  Scratch() = default;
  Scratch(const Scratch&) = delete;
  ~Scratch() {
    if (!Path.empty()) removeall(Path);
    if (Janitor < 0) return;
    // One byte tells the janitor the directory is gone: mkdtemp may already have
    // handed the name to someone else. A janitor killed meanwhile must not kill us.
    struct sigaction ignore = {}, old;
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &old);
    const char done = 1;
    while (::write(Janitor, &done, 1) < 0 && errno == EINTR) {
    }
    ::close(Janitor);
    ::sigaction(SIGPIPE, &old, nullptr);
  }
};

Error scratch(Scratch* out) {
  const char* tmp = std::getenv("TMPDIR");
  std::string path = join(tmp && *tmp ? tmp : "/tmp", "vorn-check-XXXXXX");
  if (!::mkdtemp(path.data())) return "mkdtemp " + path + ": " + std::strerror(errno);
  out->Path = path;
  int p[2];
  if (::pipe(p) != 0) return std::string("pipe: ") + std::strerror(errno);
  const pid_t pid = ::fork();
  if (pid < 0) {
    int err = errno;
    ::close(p[0]);
    ::close(p[1]);
    return std::string("fork: ") + std::strerror(err);
  }
  if (pid == 0) {
    // The janitor: in a session of its own, so that an interrupt typed at the tool
    // does not reach it, and off the tool's output, so that no reader waits for it.
    ::close(p[1]);
    ::setsid();
    int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    char done = 0;
    ssize_t n;
    do n = ::read(p[0], &done, 1);
    while (n < 0 && errno == EINTR);
    if (n <= 0) {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
    ::_exit(0);
  }
  ::close(p[0]);
  out->Janitor = p[1];
  return none;
}

// readsome reads at most max bytes of e's data into *out; *whole tells whether that was all.
Error readsome(const Zip& z, const Entry& e, std::size_t max, Data* d, std::string* out,
               bool* whole) {
  if (Error err = open(z, e, d)) return err;
  std::string text(max + 1, '\0');
  std::size_t have = 0;
  while (have < text.size()) {
    std::size_t got = 0;
    auto span = std::span(reinterpret_cast<std::uint8_t*>(text.data()) + have, text.size() - have);
    if (Error err = read(d, span, &got)) return err;
    if (got == 0) break;
    have += got;
  }
  *whole = have <= max;
  text.resize(std::min(have, max));
  *out = std::move(text);
  return close(d);
}

std::vector<std::string_view> parts(std::string_view p) {
  std::vector<std::string_view> out;
  for (std::size_t at = 0; at <= p.size();) {
    std::size_t slash = std::min(p.find('/', at), p.size());
    out.push_back(p.substr(at, slash - at));
    at = slash + 1;
  }
  return out;
}

// Scan is what the walk over the directory collects besides the report.
struct Scan {
  std::uint64_t Total = 0;  // declared sizes, as the installer adds them
  bool Over = false;        // the size limit was reached
  std::size_t Skipped = 0;
  Links Pending;                              // link destination under "/" -> text
  std::map<std::string, std::string> Folded;  // name without case -> first name
  std::set<std::string> Frameworks;           // warned about already
  bool Executable = false;                    // Contents/MacOS/Electron is listed
  std::optional<std::string> VersionFile;     // package.json, as the archive holds it
};

// advise warns about what the installer accepts but breaks the app on macOS.
void advise(const Entry& e, std::string_view name, Kind k, Scan* s, Report* r) {
  const std::string_view last = name.substr(name.rfind('/') + 1);
  if (last.starts_with("._")) {
    r->Warnings.push_back(quote(e.Name) +
                          " is an AppleDouble file (extended attributes packed as a file); "
                          "pack the bundle without them");
  }
  const std::string macos = std::string(kBundleName) + "/Contents/MacOS/";
  if (k == Kind::File && name.starts_with(macos) && (filemode(perm(e), name) & 0111) == 0) {
    r->Warnings.push_back(quote(e.Name) +
                          " will be installed without execute permission; macOS cannot launch it");
  }
  const std::vector<std::string_view> p = parts(name);
  for (std::size_t i = 0; i + 2 < p.size(); i++) {
    if (!p[i].ends_with(".framework") || p[i + 1] != "Versions" || p[i + 2] != "Current") continue;
    if (k == Kind::Link && i + 3 == p.size()) continue;
    std::string framework(name.substr(0, p[i].data() + p[i].size() - name.data()));
    if (!s->Frameworks.insert(framework).second) continue;
    r->Warnings.push_back(quote(framework) +
                          ": Versions/Current is a copied directory, not a link (the zip tool "
                          "followed the framework's links); pack with vorn-release pack");
  }
  auto [at, fresh] = s->Folded.emplace(fold(name), std::string(name));
  if (!fresh && at->second != name && !(k == Kind::Dir && e.Name.ends_with('/'))) {
    r->Warnings.push_back(quote(at->second) + " and " + quote(name) +
                          " differ only in letter case; they collide on a macOS volume");
  }
}

// scan holds every entry of z to the installer's rules.
void scan(Zip* z, Scan* s, Report* r) {
  const std::string prefix = std::string(kBundleName) + "/";
  Data data;
  Entry e;
  for (;;) {
    bool more = false;
    if (Error err = next(z, &e, &more)) {
      r->Errors.push_back(*err);  // the rest of the directory cannot be trusted
      return;
    }
    if (!more) break;
    if (!e.Name.starts_with(prefix)) {
      if (s->Skipped++ < kListed)
        r->Notes.push_back(quote(e.Name) + " is outside " + prefix + " and will be skipped");
      continue;
    }
    std::string_view name = e.Name;
    if (name.ends_with('/')) name.remove_suffix(1);
    if (!safe(name)) {
      r->Errors.push_back("unsafe name " + quote(e.Name) +
                          " (it climbs out, or holds a backslash, a colon or \"../\")");
      continue;
    }
    if (!s->Over && !fits(s->Total, e.Size)) {
      s->Over = true;
      r->Errors.push_back("the declared sizes reach the installer's limit of 2 GiB at " +
                          quote(e.Name));
    } else if (!s->Over) {
      s->Total += e.Size;
    }
    const Kind k = kind(e);
    if (k != Kind::Dir) {
      if (Error err = supported(e)) {
        r->Errors.push_back(*err);
        continue;
      }
    }
    if (k == Kind::Link) {
      std::string text;
      bool whole = false;
      if (Error err = readsome(*z, e, kMaxLinkText, &data, &text, &whole)) {
        r->Errors.push_back(*err);
      } else if (!local(text)) {
        r->Errors.push_back("link " + quote(name) + " -> " + quote(text) +
                            " is not local (absolute, empty or climbing above its directory)");
      } else {
        s->Pending[join("/", name)] = text;
      }
    }
    if (name == prefix + kExecutable && k != Kind::Dir) s->Executable = true;
    if (name == prefix + kVersionFile && k == Kind::File) {
      std::string text;
      bool whole = false;
      if (Error err = readsome(*z, e, kMaxVersionFile, &data, &text, &whole)) {
        r->Errors.push_back(*err);
      } else if (whole) {
        s->VersionFile = std::move(text);
      }
    }
    advise(e, name, k, s, r);
  }
  if (s->Skipped > kListed) {
    r->Notes.push_back("and " + std::to_string(s->Skipped - kListed) + " more entries outside " +
                       prefix + " will be skipped");
  }
  for (const std::string& b : escapes(s->Pending, join("/", kBundleName)))
    r->Errors.push_back("link " + quote(b.substr(1)) +
                        " leads out of the bundle through other links");
}

// versionof checks the text of package.json as the installer does after extraction.
void versionof(const std::string& text, const std::optional<std::string>& want, Report* r) {
  Release release;
  if (Error e = decode(text, &release)) {
    r->Errors.push_back(std::string(kBundleName) + "/" + kVersionFile + ": " + *e);
    return;
  }
  r->Version = release.Version;
  if (want && *want != release.Version) {
    r->Errors.push_back("version mismatch: package.json has " + quote(release.Version) +
                        ", the release is " + quote(*want));
  }
}

std::string missing(const char* what) {
  return std::string(kBundleName) + "/" + what + " is missing; the installer requires it";
}

// strip takes the dry run's directory out of a message, which then names archive paths.
std::string strip(std::string message, const std::string& dir) {
  const std::string at = dir + "/";
  for (std::size_t i; (i = message.find(at)) != std::string::npos;) message.erase(i, at.size());
  return message;
}

}  // namespace

Error check(const std::string& path, const std::optional<std::string>& version, Report* out) {
  Report r;
  File f;
  std::uint64_t n = 0;
  if (Error e = open(path, &f)) return e;
  if (Error e = size(f, &n)) return e;
  Zip z;
  Scan s;
  if (Error e = open(f, n, &z)) {
    r.Errors.push_back("not an archive the installer can read: " + *e);
    *out = std::move(r);
    return none;
  }
  scan(&z, &s, &r);
  if (!r.Errors.empty()) {
    // The installer stops at the first of these; what can still be told from the
    // archive, is.
    if (!s.Executable) r.Errors.push_back(missing(kExecutable));
    if (s.VersionFile) versionof(*s.VersionFile, version, &r);
    r.Notes.push_back("the extraction was not tried because of the errors above");
    *out = std::move(r);
    return none;
  }

  Scratch dir;
  if (Error e = scratch(&dir)) return e;
  try {
    unpack(f, n, dir.Path, kBundleName);
  } catch (const Panic& p) {
    r.Errors.push_back("extraction fails: " + strip(p.Message, dir.Path));
    *out = std::move(r);
    return none;
  }
  const std::string staged = join(dir.Path, kBundleName);
  if (!exists(join(staged, kExecutable))) r.Errors.push_back(missing(kExecutable));
  std::string text;
  if (Error e = readall(join(staged, kVersionFile), &text)) {
    r.Errors.push_back(exists(join(staged, kVersionFile)) ? strip(*e, dir.Path)
                                                          : missing(kVersionFile));
  } else {
    versionof(text, version, &r);
  }
  *out = std::move(r);
  return none;
}

}  // namespace vorn
