// The release tool's shared command line: arguments, messages, inputs and keys.
#include "cli.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base64.h"
#include "paths.h"
#include "zip.h"

namespace vorn {

// parse splits the arguments after the command name into the options named in valued
// (each takes a value, as "--name value" or "--name=value"), the flags named in flags,
// and positional arguments; an unknown option or a missing value is reported in *why.
bool parse(int argc, char** argv, std::initializer_list<std::string_view> valued,
           std::initializer_list<std::string_view> flags, Args* out, std::string* why) {
  bool options = true;
  for (int i = 2; i < argc; i++) {
    std::string_view a = argv[i];
    if (!options || a == "-" || !a.starts_with("-")) {
      out->Positional.emplace_back(a);
      continue;
    }
    if (a == "--") {
      options = false;
      continue;
    }
    if (a == "-h" || a == "--help") {
      out->Help = true;
      continue;
    }
    bool flag = false;
    for (std::string_view f : flags) flag = flag || f == a;
    if (flag) {
      out->Flags.emplace(a);
      continue;
    }
    std::string_view name = a, value;
    bool inline_value = false;
    if (std::size_t eq = a.find('='); a.starts_with("--") && eq != std::string_view::npos) {
      name = a.substr(0, eq);
      value = a.substr(eq + 1);
      inline_value = true;
    }
    bool known = false;
    for (std::string_view v : valued) known = known || v == name;
    if (!known) {
      *why = "unknown option " + std::string(name);
      return false;
    }
    if (!inline_value) {
      // The next argument is the value, unless it is one of the command's own options:
      // "--rollout --platform ..." lacks a value rather than meaning a rollout.
      bool next_is_option = false;
      if (i + 1 < argc) {
        const std::string_view n = argv[i + 1];
        const std::string_view nn = n.substr(0, n.find('='));
        for (std::string_view v : valued) next_is_option = next_is_option || v == nn;
        for (std::string_view f : flags) next_is_option = next_is_option || f == n;
        next_is_option = next_is_option || n == "-h" || n == "--help";
      }
      if (i + 1 >= argc || next_is_option) {
        *why = "option " + std::string(name) + " needs a value";
        return false;
      }
      value = argv[++i];
    }
    out->Options[std::string(name)].emplace_back(value);
  }
  return true;
}

// one gives the single value of option name in *out; false when it was given twice.
bool one(const Args& a, const std::string& name, std::optional<std::string>* out,
         std::string* why) {
  auto it = a.Options.find(name);
  if (it == a.Options.end()) return true;
  if (it->second.size() > 1) {
    *why = "option " + name + " given more than once";
    return false;
  }
  *out = it->second.front();
  return true;
}

// platforms reads each --platform P=FILE of a into *archives. A bare --platform P names
// the platform of BUNDLE.zip, where bundle takes one, and is a mistake elsewhere.
bool platforms(const Args& a, std::map<std::string, std::string>* archives,
               std::optional<std::string>* bundle, std::string* why) {
  auto it = a.Options.find("--platform");
  if (it == a.Options.end()) return true;
  for (const std::string& p : it->second) {
    const std::size_t eq = p.find('=');
    if (eq == std::string::npos && bundle) {
      if (*bundle) return *why = "two platforms for BUNDLE.zip", false;
      *bundle = p;
      continue;
    }
    if (eq == std::string::npos || eq == 0 || eq + 1 == p.size())
      return *why = "--platform " + p + ": want P=FILE", false;
    if (!archives->emplace(p.substr(0, eq), p.substr(eq + 1)).second)
      return *why = "platform " + p.substr(0, eq) + " given twice", false;
  }
  return true;
}

int usage(std::string_view command, const std::string& why, const char* help) {
  std::fprintf(stderr, "vorn-release %.*s: %s\n", static_cast<int>(command.size()), command.data(),
               why.c_str());
  // Only the usage lines of the help, up to its first blank line.
  std::string_view h = help;
  std::fprintf(stderr, "%.*s", static_cast<int>(h.find("\n\n") + 1), h.data());
  std::fprintf(stderr, "Run 'vorn-release %.*s --help' for more.\n",
               static_cast<int>(command.size()), command.data());
  return kUsage;
}

int failed(std::string_view command, const std::string& message) {
  std::fprintf(stderr, "vorn-release %.*s: %s\n", static_cast<int>(command.size()), command.data(),
               message.c_str());
  return kFailed;
}

// shown is how a FILE argument is named in messages.
std::string shown(const std::string& path) { return path == "-" ? kStdin : path; }

// stdins counts the arguments that name standard input, which can be read only once.
std::size_t stdins(std::initializer_list<std::string_view> args) {
  std::size_t n = 0;
  for (std::string_view a : args) n += a == "-";
  return n;
}

// readinput reads the whole file at path, or standard input for "-".
Error readinput(const std::string& path, std::string* out) {
  return readall(path == "-" ? "/dev/stdin" : path, out);
}

// openinput opens the archive at path, or for "-" a copy of standard input in an
// unnamed temporary file: an archive is read by offset, which a pipe cannot do.
Error openinput(const std::string& path, File* out) {
  if (path != "-") return open(path, out);
  std::string spool = join(tempdir(), "vorn-release-XXXXXX");
  File f(::mkstemp(spool.data()), kStdin);
  if (f.Fd < 0) return oserror("create", spool, errno);
  ::unlink(spool.c_str());
  File in(::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0), kStdin);
  if (in.Fd < 0) return std::string("read standard input: ") + std::strerror(errno);
  std::vector<std::uint8_t> buf(kChunk);
  for (;;) {
    std::size_t got = 0;
    if (Error e = read(in, buf, &got)) return e;
    if (got == 0) break;
    if (Error e = write(f, Bytes(buf.data(), got))) return e;
  }
  if (::lseek(f.Fd, 0, SEEK_SET) != 0) return oserror("seek", spool, errno);
  *out = std::move(f);
  return none;
}

// loadkey reads the release key (PKCS#8 PEM) at path, or from standard input for "-".
Error loadkey(const std::string& path, Key* out) {
  Key key;
  {
    Secret pem;
    if (Error e = readinput(path, &pem.Text)) return e;
    // Say what the file is rather than libcrypto's decoder error.
    const std::string_view t = pem.Text;
    if (t.find("-----BEGIN PUBLIC KEY-----") != t.npos)
      return shown(path) +
             ": a public key, not the release key; the release key is the "
             "private key file that vorn-release keygen wrote";
    if (t.find("-----BEGIN ") == t.npos)
      return shown(path) +
             ": not a release key (a PEM private key file, as vorn-release "
             "keygen writes it)";
    if (Error e = parsepem(pem.Text, &key)) return shown(path) + ": " + *e;
  }
  if (Error e = ed25519(key)) return shown(path) + ": " + *e;
  *out = std::move(key);
  return none;
}

// publickey turns the --public-key argument into the base64 key text the installer is
// built with: arg is that text, a file holding it, or a PEM public key, as text or in
// a file. The error says what is wrong with the argument.
Error publickey(const std::string& arg, std::string* out) {
  static constexpr char kBase64[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=\r\n";
  std::string text = arg;
  std::string source = "--public-key " + arg;
  struct stat st;
  if (arg == "-" || ::stat(arg.c_str(), &st) == 0) {
    if (Error e = readinput(arg, &text)) return "--public-key: " + *e;
    source = "--public-key " + shown(arg);
  } else if (!arg.starts_with("-----BEGIN") &&
             arg.find_first_not_of(kBase64) != std::string::npos) {
    return source + ": no such file, and not base64 key text either";
  }
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  text.erase(0, std::min(first, text.size()));
  text.erase(text.find_last_not_of(" \t\r\n") + 1);
  Key key;
  std::string der;
  if (text.starts_with("-----BEGIN PUBLIC KEY-----")) {
    if (Error e = parsepublicpem(text, &key)) return source + ": " + *e;
  } else if (text.starts_with("-----BEGIN")) {
    return source +
           ": a PEM file, but not a public key; vorn-release pubkey prints the public key of "
           "a release key";
  } else {
    if (Error e = unbase64(text, &der))
      return source +
             ": not a public key (the base64 key text, a file holding it, or a PEM public "
             "key): " +
             *e;
    if (Error e = parsekey(der, &key)) return source + ": " + *e;
  }
  if (Error e = ed25519(key)) return source + ": " + *e;
  if (Error e = publicder(key, &der)) return source + ": " + *e;
  *out = base64(der);
  return none;
}
// output writes text to path, or to standard output when path is empty.
Error output(const std::string& path, std::string_view text) {
  if (!path.empty()) {
    // A device or a pipe (/dev/stdout) is written to; a file is replaced whole, by a
    // rename, so that no reader sees half of it and a link there is replaced, not followed.
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return writefile(path, text, 0644);
    Temp t;
    if (Error e = maketemp(path, 0644, &t)) return e;
    if (Error e =
            write(t.F, Bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())))
      return e;
    return commit(&t);
  }
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0)
    return "write standard output: " + std::string(std::strerror(errno));
  return none;
}
}  // namespace vorn
