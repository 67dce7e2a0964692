// vorn-release: the release side of vorn. It makes the release key, packs an app
// bundle the way the installer reads it, signs the manifest, and runs the installer's
// own verification and extraction rules on a release before it is published.
#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base64.h"
#include "check.h"
#include "config.h"
#include "crypto.h"
#include "fail.h"
#include "files.h"
#include "json.h"
#include "manifest.h"
#include "pack.h"
#include "paths.h"
#include "platform.h"
#include "publish.h"
#include "zip.h"

namespace vorn {
namespace {

constexpr char kToolVersion[] = VORN_VERSION;  // the project version, from CMake

constexpr int kFailed = 1;
constexpr int kUsage = 2;

constexpr char kMainHelp[] =
    "usage: vorn-release COMMAND [ARGS]\n"
    "\n"
    "Commands:\n"
    "  keygen KEYFILE          make the release key pair; prints the public key\n"
    "  pubkey KEYFILE          print the public key of a release key\n"
    "  pack APP_DIR OUT.zip    pack an app bundle the way the installer reads it\n"
    "  sign --key KEYFILE --version V [--platform P] BUNDLE.zip [-o MANIFEST]\n"
    "                          write the signed manifest of a release\n"
    "  verify --public-key KEY MANIFEST BUNDLE.zip [--platform P]\n"
    "                          verify a manifest and archive as the installer does\n"
    "  check BUNDLE.zip [--version V]\n"
    "                          hold an archive to the installer's rules\n"
    "  publish --public-key KEY --feed DIR [--rollout PERCENT] [--pull] MANIFEST BUNDLE.zip\n"
    "                          put a signed release into an update feed folder\n"
    "  inspect [--public-key KEY] vorn-install\n"
    "                          show the key, platform and names a built installer carries\n"
    "\n"
    "A FILE argument of - reads standard input. 'vorn-release --version' prints the\n"
    "version. Run 'vorn-release COMMAND --help' for the details of one command.\n";

constexpr char kInspectHelp[] =
    "usage: vorn-release inspect [--public-key KEY] vorn-install\n"
    "\n"
    "Shows what a built installer carries, for each architecture slice: its platform key,\n"
    "the release key it accepts updates signed with, and the app's names (bundle,\n"
    "executable, version file). With --public-key (as for verify), exits 1 unless every\n"
    "slice carries that key; an installer built without a key always fails. Run it on the\n"
    "vorn-install an app ships, before it ships.\n";

constexpr char kKeygenHelp[] =
    "usage: vorn-release keygen KEYFILE\n"
    "\n"
    "Makes a new Ed25519 release key pair. The private key is written to KEYFILE as\n"
    "PKCS#8 PEM, in a new file with mode 0600 (an existing file is never overwritten).\n"
    "The public key is printed on standard output as the base64 SubjectPublicKeyInfo\n"
    "that the installer is built with: cmake -DVORN_RELEASE_KEY=<that line>.\n";

constexpr char kPubkeyHelp[] =
    "usage: vorn-release pubkey KEYFILE\n"
    "\n"
    "Prints the public key of the release key in KEYFILE (PKCS#8 PEM, as keygen writes\n"
    "it; - reads standard input) as the base64 SubjectPublicKeyInfo that the installer\n"
    "is built with and that verify --public-key takes.\n";

constexpr char kPackHelp[] =
    "usage: vorn-release pack APP_DIR OUT.zip\n"
    "\n"
    "Writes the tree at APP_DIR (normally " VORN_BUNDLE_NAME ") as a ZIP archive with every entry\n"
    "under \"<base name of APP_DIR>/\": directories, regular files with their mode, and\n"
    "symbolic links stored as links. The same tree gives the same bytes. The tree is held\n"
    "to the installer's rules first, and every problem is listed: the top folder must be\n"
    VORN_BUNDLE_NAME "; links must be relative, stay below their own directory and not lead out\n"
    "of the bundle through other links; names must not hold a backslash, a colon or\n"
    "\"../\", nor differ from another only in letter case; " VORN_EXECUTABLE " must\n"
    "be there with execute permission, and " VORN_VERSION_FILE " (or the\n"
    "package.json in " VORN_ASAR_FILE ") must decode; only directories, files and\n"
    "links are carried.\n";

constexpr char kSignHelp[] =
    "usage: vorn-release sign --key KEYFILE --version V [--platform P] BUNDLE.zip [-o MANIFEST]\n"
    "       vorn-release sign --key KEYFILE --version V --platform P=FILE... [-o MANIFEST]\n"
    "\n"
    "Signs the release description of version V, with the size and SHA-256 of each\n"
    "archive, and writes the manifest to standard output or MANIFEST. BUNDLE.zip is\n"
    "described for platform P (default darwin-x64); --platform P=FILE, repeatable,\n"
    "describes FILE for platform P. KEYFILE or one archive may be -, standard input.\n"
    "\n"
    "Before signing, each archive is checked as 'vorn-release check --version V' checks\n"
    "it; an archive the installer would refuse is not signed, and every reason is listed.\n"
    "Then the manifest is verified as the installer verifies it.\n";

constexpr char kVerifyHelp[] =
    "usage: vorn-release verify --public-key KEY MANIFEST BUNDLE.zip [--platform P]\n"
    "\n"
    "Runs the installer's own verification of MANIFEST and BUNDLE.zip against the\n"
    "public key KEY for platform P (default darwin-x64). KEY is the base64 key text that\n"
    "keygen and pubkey print, a file holding it, or a PEM public key (text or file).\n"
    "Prints the signed version and exits 0, or says what does not verify and why and\n"
    "exits 1 (the installer says \"invalid package\" for a signature, platform, size or\n"
    "digest that does not match). MANIFEST or BUNDLE.zip may be -, standard input.\n";

constexpr char kCheckHelp[] =
    "usage: vorn-release check BUNDLE.zip [--version V] [--strict] [--json]\n"
    "\n"
    "Holds BUNDLE.zip (- reads standard input) to the installer's rules without writing\n"
    "anything: every entry name, size, link and place, every entry's data inflated and\n"
    "checked against its length and CRC-32, the executable and package.json, whose\n"
    "version is compared with V when given. Reports every problem found, warns about\n"
    "packaging mistakes that break the app after an update, prints the version and\n"
    "exits 0 only when the installer would accept it and the app can start.\n"
    "\n"
    "  --strict   count every warning as an error\n"
    "  --json     print the verdicts as one JSON object on standard output instead\n";

constexpr char kPublishHelp[] =
    "usage: vorn-release publish --public-key KEY --feed DIR [--rollout PERCENT] [--pull]\n"
    "                            MANIFEST [BUNDLE.zip] [--platform P=FILE...]\n"
    "\n"
    "Verifies the signed release MANIFEST and its archives with the installer's own\n"
    "verification against KEY (as for verify: the key text, a file holding it, or a PEM\n"
    "public key), copies them into the feed folder DIR as <version>/manifest.json and\n"
    "<version>/bundle.zip (bundle-P.zip for another platform P), each archive with its\n"
    "block map beside it (bundle.zip.blockmap: the digest of every record, so that a host\n"
    "holding the previous archive fetches only the records that changed), and then points\n"
    "DIR/latest.json at the release. BUNDLE.zip is the darwin-x64 archive; --platform\n"
    "P=FILE, repeatable, gives the archive of P. Every platform the manifest describes\n"
    "needs its archive. A version once published never changes; publishing it again with\n"
    "the same files only rewrites latest.json, which is how a staged rollout is widened.\n"
    "--rollout PERCENT (0 to 100) offers the release to that share of installations;\n"
    "without it, a release published again keeps the share it has, and a new one is\n"
    "offered to all. Everything is verified, and the block maps made, before anything is\n"
    "written. DIR's parent must exist. Pointing latest.json at a version older than the\n"
    "one it names is refused unless --pull says that this pulls a bad release (publish\n"
    "the previous release again with --pull).\n";

// Args is a command line after the command name: options by name, in order, and the rest.
struct Args {
  std::map<std::string, std::vector<std::string>> Options;
  std::set<std::string> Flags;
  std::vector<std::string> Positional;
  bool Help = false;
};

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

// Secret is text that must not outlive its use: it is wiped when dropped.
struct Secret {
  std::string Text;
  Secret() = default;
  Secret(const Secret&) = delete;
  ~Secret() { OPENSSL_cleanse(Text.data(), Text.size()); }
};

constexpr char kStdin[] = "standard input";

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
  const char* tmp = std::getenv("TMPDIR");
  std::string spool = join(tmp && *tmp ? tmp : "/tmp", "vorn-release-XXXXXX");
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
      return shown(path) + ": a public key, not the release key; the release key is the "
                           "private key file that vorn-release keygen wrote";
    if (t.find("-----BEGIN ") == t.npos)
      return shown(path) + ": not a release key (a PEM private key file, as vorn-release "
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

int keygenmain(int argc, char** argv) {
  Args a;
  std::string why;
  if (!parse(argc, argv, {}, {}, &a, &why)) return usage("keygen", why, kKeygenHelp);
  if (a.Help) return std::fputs(kKeygenHelp, stdout), 0;
  if (!a.Options.empty()) return usage("keygen", "takes no options", kKeygenHelp);
  if (a.Positional.size() != 1) return usage("keygen", "needs exactly one KEYFILE", kKeygenHelp);
  const std::string& path = a.Positional[0];

  Key key;
  Secret pem;
  std::string der;
  if (Error e = keygen(&key)) return failed("keygen", *e);
  if (Error e = privatepem(key, &pem.Text)) return failed("keygen", *e);
  if (Error e = publicder(key, &der)) return failed("keygen", *e);

  // Exclusive creation: an existing key, or a link planted where it goes, is never
  // overwritten. The mode is set again because the umask may have taken bits away.
  File f;
  if (Error e = create(path, 0600, &f)) return failed("keygen", *e);
  Error e = ::fchmod(f.Fd, 0600) == 0 ? none : Error(oserror("chmod", path, errno));
  if (!e)
    e = write(f, Bytes(reinterpret_cast<const std::uint8_t*>(pem.Text.data()), pem.Text.size()));
  Error c = close(&f);
  if (e || c) {
    ::unlink(path.c_str());  // ours: it was created exclusively above
    return failed("keygen", e ? *e : *c);
  }
  std::printf("%s\n", base64(der).c_str());
  std::fprintf(stderr,
               "vorn-release keygen: private key written to %s; keep it secret.\n"
               "Build the installer with -DVORN_RELEASE_KEY=<the public key above>.\n",
               path.c_str());
  return std::fflush(stdout) == 0 ? 0 : failed("keygen", "cannot write standard output");
}

int pubkeymain(int argc, char** argv) {
  Args a;
  std::string why;
  if (!parse(argc, argv, {}, {}, &a, &why)) return usage("pubkey", why, kPubkeyHelp);
  if (a.Help) return std::fputs(kPubkeyHelp, stdout), 0;
  if (!a.Options.empty()) return usage("pubkey", "takes no options", kPubkeyHelp);
  if (a.Positional.size() != 1) return usage("pubkey", "needs exactly one KEYFILE", kPubkeyHelp);
  Key key;
  std::string der;
  if (Error e = loadkey(a.Positional[0], &key)) return failed("pubkey", *e);
  if (Error e = publicder(key, &der)) return failed("pubkey", *e);
  std::printf("%s\n", base64(der).c_str());
  return std::fflush(stdout) == 0 ? 0 : failed("pubkey", "cannot write standard output");
}

// explain says what a refused verification found wrong, naming the argument at fault.
std::string explain(const Refusal& r, const std::string& manifest_path,
                    const std::string& bundle_path, std::string_view manifest) {
  switch (r.In) {
    case Input::Manifest:
      if (r.Opaque) return shown(manifest_path) + ": " + r.Reason;
      if (manifest.starts_with("PK"))
        return shown(manifest_path) + ": not a manifest (" + r.Reason +
               "): it is a ZIP archive; give MANIFEST first, then BUNDLE.zip";
      return shown(manifest_path) + ": not a manifest: " + r.Reason;
    case Input::PublicKey:
      return "--public-key: " + r.Reason;
    case Input::Signature:
      return shown(manifest_path) + ": " + r.Reason;
    case Input::Payload:
      return shown(manifest_path) + ": the signed release description: " + r.Reason;
    case Input::Archive:
      break;
  }
  return shown(bundle_path) + ": " + r.Reason;
}

// output writes text to path, or to standard output when path is empty.
Error output(const std::string& path, std::string_view text) {
  if (!path.empty()) return writefile(path, text, 0644);
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0)
    return "write standard output: " + std::string(std::strerror(errno));
  return none;
}

int signmain(int argc, char** argv) {
  Args a;
  std::string why;
  if (!parse(argc, argv, {"--key", "--version", "--platform", "-o"}, {}, &a, &why))
    return usage("sign", why, kSignHelp);
  if (a.Help) return std::fputs(kSignHelp, stdout), 0;
  std::optional<std::string> keyfile, version, out;
  if (!one(a, "--key", &keyfile, &why) || !one(a, "--version", &version, &why) ||
      !one(a, "-o", &out, &why))
    return usage("sign", why, kSignHelp);
  if (!keyfile) return usage("sign", "missing --key KEYFILE", kSignHelp);
  if (!version || version->empty()) return usage("sign", "missing --version V", kSignHelp);
  if (a.Positional.size() > 1) return usage("sign", "more than one BUNDLE.zip", kSignHelp);
  if (out && out->empty()) return usage("sign", "-o needs a file name", kSignHelp);

  // Platform key -> archive, from --platform P=FILE and from BUNDLE.zip.
  std::map<std::string, std::string> archives;
  std::optional<std::string> bundle_platform;
  if (!platforms(a, &archives, &bundle_platform, &why)) return usage("sign", why, kSignHelp);
  if (bundle_platform && bundle_platform->empty())
    return usage("sign", "empty platform", kSignHelp);
  if (a.Positional.size() == 1) {
    std::string key = bundle_platform.value_or(kIntelPlatform);
    if (!archives.emplace(key, a.Positional[0]).second)
      return usage("sign", "platform " + key + " given twice", kSignHelp);
  } else if (bundle_platform) {
    return usage("sign", "--platform " + *bundle_platform + " names no BUNDLE.zip", kSignHelp);
  }
  if (archives.empty()) return usage("sign", "no archive to sign", kSignHelp);
  std::size_t reads = *keyfile == "-";
  for (const auto& [platform, path] : archives) reads += path == "-";
  if (reads > 1) return usage("sign", "standard input can be read only once", kSignHelp);

  Key key;
  if (Error e = loadkey(*keyfile, &key)) return failed("sign", *e);
  struct stat st;
  if (*keyfile != "-" && ::stat(keyfile->c_str(), &st) == 0 && (st.st_mode & 077) != 0)
    std::fprintf(stderr, "vorn-release sign: warning: %s is readable by others; chmod 600 it\n",
                 keyfile->c_str());

  // Nothing is signed that the installer would refuse: each archive is checked in full
  // against the version first, and every reason is told. What is checked, hashed and
  // verified is a private copy, so an archive rewritten meanwhile cannot be signed
  // unchecked.
  std::map<std::string, File> opened;
  std::size_t refused = 0;
  for (const auto& [platform, path] : archives) {
    File& f = opened[platform];
    if (Error e = openinput(path, &f)) return failed("sign", *e);
    if (path != "-") {
      const char* tmp = std::getenv("TMPDIR");
      if (Error e = privatecopy(tmp && *tmp ? tmp : "/tmp", &f)) return failed("sign", *e);
    }
    Report r;
    if (Error e = check(f, *version, &r)) return failed("sign", *e);
    for (const Finding& m : r.Errors) failed("sign", shown(path) + ": " + m.Text);
    for (const Finding& m : r.Warnings)
      std::fprintf(stderr, "vorn-release sign: warning: %s: %s\n", shown(path).c_str(),
                   m.Text.c_str());
    refused += !r.Errors.empty();
  }
  if (refused > 0) {
    return failed("sign", "nothing signed: the installer would refuse " + std::to_string(refused) +
                              (refused == 1 ? " archive" : " archives"));
  }

  // The description is built by hand so that its bytes, which are what is signed,
  // stay exactly as written here.
  std::string files;
  for (const auto& [platform, path] : archives) {
    File& f = opened[platform];
    std::uint64_t count = 0;
    std::string digest;
    if (::lseek(f.Fd, 0, SEEK_SET) != 0) return failed("sign", oserror("seek", shown(path), errno));
    if (Error e = sha256(f, &count, &digest)) return failed("sign", *e);
    if (!files.empty()) files += ",";
    files += quote(platform) + ":{\"Size\":" + std::to_string(count) +
             ",\"SHA256\":" + quote(digest) + "}";
  }
  const std::string payload = "{\"Version\":" + quote(*version) + ",\"Files\":{" + files + "}}";
  std::string signature, der;
  if (Error e = sign(key, payload, &signature)) return failed("sign", *e);
  const std::string manifest =
      "{\"Payload\":" + quote(payload) + ",\"Signature\":" + quote(base64(signature)) + "}\n";

  // Before anything is published, the installer's own verification must accept it:
  // this also catches an archive that changed while it was being hashed.
  if (Error e = publicder(key, &der)) return failed("sign", *e);
  for (const auto& [platform, path] : archives) {
    File& f = opened[platform];
    std::string signed_version;
    if (::lseek(f.Fd, 0, SEEK_SET) != 0) return failed("sign", oserror("seek", shown(path), errno));
    if (std::optional<Refusal> r = verify(f, manifest, platform, base64(der), &signed_version)) {
      return failed("sign", "the signed manifest does not verify for " + platform + " (" +
                                shown(path) + "): " + r->Reason);
    }
  }
  if (Error e = output(out.value_or(""), manifest)) return failed("sign", *e);
  return 0;
}

int verifymain(int argc, char** argv) {
  Args a;
  std::string why;
  if (!parse(argc, argv, {"--public-key", "--platform"}, {}, &a, &why))
    return usage("verify", why, kVerifyHelp);
  if (a.Help) return std::fputs(kVerifyHelp, stdout), 0;
  std::optional<std::string> key, platform;
  if (!one(a, "--public-key", &key, &why) || !one(a, "--platform", &platform, &why))
    return usage("verify", why, kVerifyHelp);
  if (!key) return usage("verify", "missing --public-key KEY", kVerifyHelp);
  if (a.Positional.size() != 2)
    return usage("verify", "needs MANIFEST and BUNDLE.zip", kVerifyHelp);

  const std::string& manifest_path = a.Positional[0];
  const std::string& bundle_path = a.Positional[1];
  if (stdins({*key, manifest_path, bundle_path}) > 1)
    return usage("verify", "standard input can be read only once", kVerifyHelp);

  std::string keytext, manifest;
  File archive;
  if (Error e = publickey(*key, &keytext)) return failed("verify", *e);
  if (Error e = readinput(manifest_path, &manifest)) return failed("verify", *e);
  if (Error e = openinput(bundle_path, &archive)) return failed("verify", *e);
  std::string version;
  if (std::optional<Refusal> r =
          verify(archive, manifest, platform.value_or(kIntelPlatform), keytext, &version))
    return failed("verify", explain(*r, manifest_path, bundle_path, manifest));
  std::printf("%s\n", version.c_str());
  return std::fflush(stdout) == 0 ? 0 : failed("verify", "cannot write standard output");
}

int packmain(int argc, char** argv) {
  Args a;
  std::string why;
  if (!parse(argc, argv, {}, {}, &a, &why)) return usage("pack", why, kPackHelp);
  if (a.Help) return std::fputs(kPackHelp, stdout), 0;
  if (!a.Options.empty()) return usage("pack", "takes no options", kPackHelp);
  if (a.Positional.size() != 2) return usage("pack", "needs APP_DIR and OUT.zip", kPackHelp);
  std::vector<std::string> problems;
  if (Error e = pack(a.Positional[0], a.Positional[1], &problems)) return failed("pack", *e);
  for (const std::string& p : problems) failed("pack", p);
  return problems.empty() ? 0 : kFailed;
}

int checkmain(int argc, char** argv) {
  Args a;
  std::string why;
  if (!parse(argc, argv, {"--version"}, {"--strict", "--json"}, &a, &why))
    return usage("check", why, kCheckHelp);
  if (a.Help) return std::fputs(kCheckHelp, stdout), 0;
  std::optional<std::string> version;
  if (!one(a, "--version", &version, &why)) return usage("check", why, kCheckHelp);
  if (a.Positional.size() != 1) return usage("check", "needs exactly one BUNDLE.zip", kCheckHelp);
  const std::string& path = a.Positional[0];

  const bool json = a.Flags.count("--json") != 0, strict = a.Flags.count("--strict") != 0;
  Report r;
  File f;
  Error e = openinput(path, &f);
  if (!e) e = check(f, version, &r);
  if (e && !json) return failed("check", *e);
  if (e) add(&r.Errors, "", *e);  // a CI job reading the JSON learns of it there too
  // Under --strict the warnings count as errors; the installer itself would not refuse.
  const bool refused = !r.Errors.empty();
  if (strict) {
    r.Errors.insert(r.Errors.end(), r.Warnings.begin(), r.Warnings.end());
    r.Warnings.clear();
  }
  if (json) {
    // Valid UTF-8 always: a byte of a name that is not UTF-8 is shown as \xNN.
    const auto text = [](std::string_view s) {
      std::string clean;
      for (std::size_t i = 0; i < s.size();) {
        std::size_t n = 1;
        while (n <= 4 && i + n <= s.size() && !utf8(s.substr(i, n))) n++;
        if (n <= 4 && i + n <= s.size()) {
          clean.append(s.substr(i, n));
          i += n;
        } else {
          static const char kHex[] = "0123456789abcdef";
          const auto b = static_cast<unsigned char>(s[i++]);
          clean += std::string("\\x") + kHex[b >> 4] + kHex[b & 15];
        }
      }
      return quote(clean);
    };
    const auto list = [&](const std::vector<Finding>& v) {
      std::string out = "[";
      for (const Finding& m : v) {
        if (out.size() > 1) out += ",";
        out += "{\"rule\":" + text(m.Rule) + ",\"path\":" + text(m.Path) +
               ",\"message\":" + text(m.Text) + "}";
      }
      return out + "]";
    };
    const std::string doc = "{\"archive\":" + text(shown(path)) +
                            ",\"accepted\":" + (r.Errors.empty() ? "true" : "false") +
                            ",\"version\":" + text(r.Version) + ",\"errors\":" + list(r.Errors) +
                            ",\"warnings\":" + list(r.Warnings) + ",\"notes\":" + list(r.Notes) +
                            "}\n";
    if (Error w = output("", doc)) return failed("check", *w);
    return r.Errors.empty() ? 0 : kFailed;
  }
  for (const auto& m : r.Errors) std::fprintf(stderr, "error: %s\n", m.Text.c_str());
  for (const auto& m : r.Warnings) std::fprintf(stderr, "warning: %s\n", m.Text.c_str());
  for (const auto& m : r.Notes) std::fprintf(stderr, "note: %s\n", m.Text.c_str());
  if (!r.Errors.empty()) {
    const std::size_t n = r.Errors.size();
    const std::string count = " (" + std::to_string(n) + (n == 1 ? " problem)" : " problems)");
    if (!refused) return failed("check", shown(path) + " would be refused under --strict" + count);
    return failed("check", "the installer would refuse " + shown(path) + count);
  }
  std::fprintf(stderr, "vorn-release check: the installer accepts %s, version %s%s\n",
               shown(path).c_str(), quote(r.Version).c_str(),
               r.Warnings.empty() ? "" : ", but see the warnings above");
  std::printf("%s\n", r.Version.c_str());
  return std::fflush(stdout) == 0 ? 0 : failed("check", "cannot write standard output");
}

int inspectmain(int argc, char** argv) {
  Args a;
  std::string why;
  if (!parse(argc, argv, {"--public-key"}, {}, &a, &why)) return usage("inspect", why, kInspectHelp);
  if (a.Help) return std::fputs(kInspectHelp, stdout), 0;
  std::optional<std::string> key;
  if (!one(a, "--public-key", &key, &why)) return usage("inspect", why, kInspectHelp);
  if (a.Positional.size() != 1) return usage("inspect", "needs one vorn-install", kInspectHelp);
  std::string want;
  if (key)
    if (Error e = publickey(*key, &want)) return failed("inspect", *e);
  std::string bytes;
  const std::string& path = a.Positional[0];
  if (Error e = readinput(path, &bytes)) return failed("inspect", *e);
  // Each slice of a universal binary holds its own record.
  static constexpr std::string_view kMark = "vorn-install build record: ";
  int slices = 0, bad = 0;
  for (std::size_t at = bytes.find(kMark); at != std::string::npos; at = bytes.find(kMark, at + 1)) {
    const std::size_t end = bytes.find('\0', at);
    std::string_view rec = std::string_view(bytes).substr(at + kMark.size(), end - at - kMark.size());
    if (!rec.starts_with("key=")) continue;  // this mark's own text, as in this tool
    std::map<std::string, std::string> field;
    while (!rec.empty()) {
      const std::size_t semi = rec.find(';');
      const std::string_view item = rec.substr(0, semi);
      const std::size_t eq = item.find('=');
      if (eq != item.npos) field[std::string(item.substr(0, eq))] = std::string(item.substr(eq + 1));
      rec = semi == rec.npos ? std::string_view() : rec.substr(semi + 1);
      while (rec.starts_with(' ')) rec.remove_prefix(1);
    }
    slices++;
    std::printf("%s:\n  platform key  %s\n  release key   %s\n  bundle        %s\n"
                "  executable    %s\n  version file  %s, or package.json in %s\n",
                shown(path).c_str(), field["platform"].c_str(),
                field["key"].empty() ? "(none: it accepts no update)" : field["key"].c_str(),
                field["bundle"].c_str(), field["executable"].c_str(), field["version-file"].c_str(),
                field["asar"].c_str());
    if (field["key"].empty()) {
      bad++;
      failed("inspect", shown(path) + " (" + field["platform"] +
                            ") was built without a release key and can install nothing");
    } else if (key && field["key"] != want) {
      bad++;
      failed("inspect", shown(path) + " (" + field["platform"] + ") carries the release key " +
                            field["key"] + ", not " + want);
    }
  }
  if (slices == 0) return failed("inspect", shown(path) + " is not a vorn-install (no build record)");
  if (std::fflush(stdout) != 0) return failed("inspect", "cannot write standard output");
  return bad == 0 ? 0 : kFailed;
}

int publishmain(int argc, char** argv) {
  Args a;
  std::string why;
  if (!parse(argc, argv, {"--public-key", "--feed", "--rollout", "--platform"}, {"--pull"}, &a,
             &why))
    return usage("publish", why, kPublishHelp);
  if (a.Help) return std::fputs(kPublishHelp, stdout), 0;
  std::optional<std::string> key, feed, rollout;
  if (!one(a, "--public-key", &key, &why) || !one(a, "--feed", &feed, &why) ||
      !one(a, "--rollout", &rollout, &why))
    return usage("publish", why, kPublishHelp);
  if (!key) return usage("publish", "missing --public-key KEY", kPublishHelp);
  if (!feed || feed->empty()) return usage("publish", "missing --feed DIR", kPublishHelp);
  if (a.Positional.empty() || a.Positional.size() > 2)
    return usage("publish", "needs MANIFEST and BUNDLE.zip", kPublishHelp);
  if (std::find(a.Positional.begin(), a.Positional.end(), "-") != a.Positional.end())
    return usage("publish", "copies files by name; - cannot be published", kPublishHelp);

  Publication p;
  p.Feed = *feed;
  p.Pull = a.Flags.contains("--pull");
  p.Manifest = a.Positional[0];
  if (!platforms(a, &p.Archives, nullptr, &why)) return usage("publish", why, kPublishHelp);
  if (a.Positional.size() == 2 && !p.Archives.emplace(kIntelPlatform, a.Positional[1]).second)
    return usage("publish", std::string("platform ") + kIntelPlatform + " given twice", kPublishHelp);
  if (p.Archives.empty()) return usage("publish", "no archive to publish", kPublishHelp);
  if (rollout) {
    const std::string& r = *rollout;
    if (r.empty() || r.size() > 3 || r.find_first_not_of("0123456789") != std::string::npos ||
        std::stoi(r) > 100)
      return usage("publish", "--rollout " + r + ": want a whole percentage from 0 to 100",
                   kPublishHelp);
    p.Rollout = std::stoi(r);
  }
  if (Error e = publickey(*key, &p.Key)) return failed("publish", *e);
  std::string version;
  int offered = 0;
  if (Error e = publish(p, &version, &offered)) return failed("publish", *e);
  std::fprintf(stderr,
               "vorn-release publish: %s published to %s, offered to %d%% of installations\n",
               version.c_str(), p.Feed.c_str(), offered);
  return 0;
}

int run(int argc, char** argv) {
  if (argc < 2) {
    std::fputs(kMainHelp, stderr);
    return kUsage;
  }
  const std::string_view command = argv[1];
  if (command == "-h" || command == "--help" || command == "help") {
    std::fputs(kMainHelp, stdout);
    return 0;
  }
  if (command == "--version") {
    std::printf("vorn-release %s\n", kToolVersion);
    // A tool built for another app's names judges bundles by them: say so, since its
    // verdicts on this project's own bundles would differ.
    if (std::string_view(kBundleName) != "Fenly.app" ||
        std::string_view(kExecutable) != "Contents/MacOS/Electron" ||
        std::string_view(kVersionFile) != "Contents/Resources/app/package.json")
      std::printf("built for %s: executable %s, version in %s or %s\n", kBundleName, kExecutable,
                  kVersionFile, kAsarFile);
    return std::fflush(stdout) == 0 ? 0 : kFailed;
  }
  if (command == "keygen") return keygenmain(argc, argv);
  if (command == "pubkey") return pubkeymain(argc, argv);
  if (command == "pack") return packmain(argc, argv);
  if (command == "sign") return signmain(argc, argv);
  if (command == "verify") return verifymain(argc, argv);
  if (command == "check") return checkmain(argc, argv);
  if (command == "publish") return publishmain(argc, argv);
  if (command == "inspect") return inspectmain(argc, argv);
  std::fprintf(stderr,
               "vorn-release: unknown command %s\nRun 'vorn-release --help' for the commands.\n",
               argv[1]);
  return kUsage;
}

}  // namespace
}  // namespace vorn

int main(int argc, char** argv) {
  // Like the installer, the tool verifies with libcrypto's own defaults, whatever
  // configuration file the environment names.
  if (OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) != 1) {
    std::fprintf(stderr, "vorn-release: cannot initialise libcrypto\n");
    return vorn::kFailed;
  }
  try {
    return vorn::run(argc, argv);
  } catch (const vorn::Panic& p) {
    std::fprintf(stderr, "vorn-release: %s\n", p.Message.c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vorn-release: %s\n", e.what());
  }
  return vorn::kFailed;
}
