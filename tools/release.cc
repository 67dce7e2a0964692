// vorn-release: the release side of vorn. It makes the release key, packs an app
// bundle the way the installer reads it, signs the manifest, and runs the installer's
// own verification and extraction rules on a release before it is published.
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <map>
#include <optional>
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
#include "publish.h"

namespace vorn {
namespace {

constexpr int kFailed = 1;
constexpr int kUsage = 2;

constexpr char kMainHelp[] =
    "usage: vorn-release COMMAND [ARGS]\n"
    "\n"
    "Commands:\n"
    "  keygen KEYFILE          make the release key pair; prints the public key\n"
    "  pack APP_DIR OUT.zip    pack an app bundle the way the installer reads it\n"
    "  sign --key KEYFILE --version V [--platform P] BUNDLE.zip [-o MANIFEST]\n"
    "                          write the signed manifest of a release\n"
    "  verify --public-key KEY MANIFEST BUNDLE.zip [--platform P]\n"
    "                          verify a manifest and archive as the installer does\n"
    "  check BUNDLE.zip [--version V]\n"
    "                          dry-run the installer's extraction and checks\n"
    "  publish --public-key KEY --feed DIR [--rollout PERCENT] MANIFEST BUNDLE.zip\n"
    "                          put a signed release into an update feed folder\n"
    "\n"
    "Run 'vorn-release COMMAND --help' for the details of one command.\n";

constexpr char kKeygenHelp[] =
    "usage: vorn-release keygen KEYFILE\n"
    "\n"
    "Makes a new Ed25519 release key pair. The private key is written to KEYFILE as\n"
    "PKCS#8 PEM, in a new file with mode 0600 (an existing file is never overwritten).\n"
    "The public key is printed on standard output as the base64 SubjectPublicKeyInfo\n"
    "that the installer is built with: cmake -DVORN_RELEASE_KEY=<that line>.\n";

constexpr char kPackHelp[] =
    "usage: vorn-release pack APP_DIR OUT.zip\n"
    "\n"
    "Writes the tree at APP_DIR (normally Fenly.app) as a ZIP archive with every entry\n"
    "under \"<base name of APP_DIR>/\": directories, regular files with their mode, and\n"
    "symbolic links stored as links. The same tree gives the same bytes. Refuses links\n"
    "that lead out of the tree, names the installer refuses, and other file types.\n";

constexpr char kSignHelp[] =
    "usage: vorn-release sign --key KEYFILE --version V [--platform P] BUNDLE.zip [-o MANIFEST]\n"
    "       vorn-release sign --key KEYFILE --version V --platform P=FILE... [-o MANIFEST]\n"
    "\n"
    "Signs the release description of version V, with the size and SHA-256 of each\n"
    "archive, and writes the manifest to standard output or MANIFEST. BUNDLE.zip is\n"
    "described for platform P (default darwin-x64); --platform P=FILE, repeatable,\n"
    "describes FILE for platform P.\n";

constexpr char kVerifyHelp[] =
    "usage: vorn-release verify --public-key KEY MANIFEST BUNDLE.zip [--platform P]\n"
    "\n"
    "Runs the installer's own verification of MANIFEST and BUNDLE.zip against the\n"
    "public key KEY (base64 SubjectPublicKeyInfo) for platform P (default darwin-x64).\n"
    "Prints the signed version and exits 0, or prints the installer's message and\n"
    "exits 1.\n";

constexpr char kCheckHelp[] =
    "usage: vorn-release check BUNDLE.zip [--version V]\n"
    "\n"
    "Dry-runs the installer's extraction of BUNDLE.zip into a temporary directory and\n"
    "its checks of the executable and the version (compared with V when given). Reports\n"
    "every problem found, warns about packaging mistakes that break the app after an\n"
    "update, prints the version and exits 0 only when the installer would accept it.\n";

// Args is a command line after the command name: options by name, in order, and the rest.
struct Args {
  std::map<std::string, std::vector<std::string>> Options;
  std::vector<std::string> Positional;
  bool Help = false;
};

// parse splits the arguments after the command name into the options named in valued (each takes a
// value, as
// "--name value" or "--name=value") and positional arguments; an unknown option or a
// missing value is reported in *why.
bool parse(int argc, char** argv, std::initializer_list<std::string_view> valued, Args* out,
           std::string* why) {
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
      if (i + 1 >= argc) {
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

int keygenmain(int argc, char** argv) {
  Args a;
  std::string why;
  if (!parse(argc, argv, {}, &a, &why)) return usage("keygen", why, kKeygenHelp);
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
  Error e = ::fchmod(f.Fd, 0600) == 0 ? none : Error("chmod " + path + ": " + std::strerror(errno));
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
  if (!parse(argc, argv, {"--key", "--version", "--platform", "-o"}, &a, &why))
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
  auto it = a.Options.find("--platform");
  for (const std::string& p : it == a.Options.end() ? std::vector<std::string>{} : it->second) {
    std::size_t eq = p.find('=');
    if (eq == std::string::npos) {
      if (bundle_platform) return usage("sign", "two platforms for BUNDLE.zip", kSignHelp);
      bundle_platform = p;
      continue;
    }
    std::string key = p.substr(0, eq), file = p.substr(eq + 1);
    if (key.empty() || file.empty())
      return usage("sign", "--platform " + p + ": want P=FILE", kSignHelp);
    if (!archives.emplace(key, file).second)
      return usage("sign", "platform " + key + " given twice", kSignHelp);
  }
  if (bundle_platform && bundle_platform->empty())
    return usage("sign", "empty platform", kSignHelp);
  if (a.Positional.size() == 1) {
    std::string key = bundle_platform.value_or(kPlatform);
    if (!archives.emplace(key, a.Positional[0]).second)
      return usage("sign", "platform " + key + " given twice", kSignHelp);
  } else if (bundle_platform) {
    return usage("sign", "--platform " + *bundle_platform + " names no BUNDLE.zip", kSignHelp);
  }
  if (archives.empty()) return usage("sign", "no archive to sign", kSignHelp);

  Key key;
  {
    Secret pem;
    if (Error e = readall(*keyfile, &pem.Text)) return failed("sign", *e);
    if (Error e = parsepem(pem.Text, &key)) return failed("sign", *keyfile + ": " + *e);
  }
  if (Error e = ed25519(key)) return failed("sign", *keyfile + ": " + *e);
  struct stat st;
  if (::stat(keyfile->c_str(), &st) == 0 && (st.st_mode & 077) != 0)
    std::fprintf(stderr, "vorn-release sign: warning: %s is readable by others; chmod 600 it\n",
                 keyfile->c_str());

  // The description is built by hand so that its bytes, which are what is signed,
  // stay exactly as written here.
  std::string files;
  for (const auto& [platform, path] : archives) {
    File f;
    std::uint64_t count = 0;
    std::string digest;
    if (Error e = open(path, &f)) return failed("sign", *e);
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
    File f;
    if (Error e = open(path, &f)) return failed("sign", *e);
    try {
      verify(f, manifest, platform, base64(der));
    } catch (const Panic& p) {
      return failed("sign", "the signed manifest does not verify for " + platform + " (" + path +
                                "): " + p.Message);
    }
  }
  if (Error e = output(out.value_or(""), manifest)) return failed("sign", *e);
  return 0;
}

int verifymain(int argc, char** argv) {
  Args a;
  std::string why;
  if (!parse(argc, argv, {"--public-key", "--platform"}, &a, &why))
    return usage("verify", why, kVerifyHelp);
  if (a.Help) return std::fputs(kVerifyHelp, stdout), 0;
  std::optional<std::string> key, platform;
  if (!one(a, "--public-key", &key, &why) || !one(a, "--platform", &platform, &why))
    return usage("verify", why, kVerifyHelp);
  if (!key) return usage("verify", "missing --public-key KEY", kVerifyHelp);
  if (a.Positional.size() != 2)
    return usage("verify", "needs MANIFEST and BUNDLE.zip", kVerifyHelp);

  std::string manifest;
  File archive;
  if (Error e = readall(a.Positional[0], &manifest)) return failed("verify", *e);
  if (Error e = open(a.Positional[1], &archive)) return failed("verify", *e);
  std::string version;
  try {
    version = verify(archive, manifest, platform.value_or(kPlatform), *key);
  } catch (const Panic& p) {
    return failed("verify", p.Message);
  }
  std::printf("%s\n", version.c_str());
  return std::fflush(stdout) == 0 ? 0 : failed("verify", "cannot write standard output");
}

int packmain(int argc, char** argv) {
  Args a;
  std::string why;
  if (!parse(argc, argv, {}, &a, &why)) return usage("pack", why, kPackHelp);
  if (a.Help) return std::fputs(kPackHelp, stdout), 0;
  if (!a.Options.empty()) return usage("pack", "takes no options", kPackHelp);
  if (a.Positional.size() != 2) return usage("pack", "needs APP_DIR and OUT.zip", kPackHelp);
  if (Error e = pack(a.Positional[0], a.Positional[1])) return failed("pack", *e);
  return 0;
}

int checkmain(int argc, char** argv) {
  Args a;
  std::string why;
  if (!parse(argc, argv, {"--version"}, &a, &why)) return usage("check", why, kCheckHelp);
  if (a.Help) return std::fputs(kCheckHelp, stdout), 0;
  std::optional<std::string> version;
  if (!one(a, "--version", &version, &why)) return usage("check", why, kCheckHelp);
  if (a.Positional.size() != 1) return usage("check", "needs exactly one BUNDLE.zip", kCheckHelp);
  const std::string& path = a.Positional[0];

  Report r;
  if (Error e = check(path, version, &r)) return failed("check", *e);
  for (const auto& m : r.Errors) std::fprintf(stderr, "error: %s\n", m.c_str());
  for (const auto& m : r.Warnings) std::fprintf(stderr, "warning: %s\n", m.c_str());
  for (const auto& m : r.Notes) std::fprintf(stderr, "note: %s\n", m.c_str());
  if (!r.Errors.empty()) {
    const std::size_t n = r.Errors.size();
    return failed("check", "the installer would refuse " + path + " (" + std::to_string(n) +
                               (n == 1 ? " problem)" : " problems)"));
  }
  std::fprintf(stderr, "vorn-release check: the installer accepts %s, version %s%s\n", path.c_str(),
               quote(r.Version).c_str(), r.Warnings.empty() ? "" : ", but see the warnings above");
  std::printf("%s\n", r.Version.c_str());
  return std::fflush(stdout) == 0 ? 0 : failed("check", "cannot write standard output");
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
  if (command == "keygen") return keygenmain(argc, argv);
  if (command == "pack") return packmain(argc, argv);
  if (command == "sign") return signmain(argc, argv);
  if (command == "verify") return verifymain(argc, argv);
  if (command == "check") return checkmain(argc, argv);
  if (command == "publish") return publishmain(argc, argv);
  std::fprintf(stderr,
               "vorn-release: unknown command %s\nRun 'vorn-release --help' for the commands.\n",
               argv[1]);
  return kUsage;
}

}  // namespace
}  // namespace vorn

int main(int argc, char** argv) {
  try {
    return vorn::run(argc, argv);
  } catch (const vorn::Panic& p) {
    std::fprintf(stderr, "vorn-release: %s\n", p.Message.c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vorn-release: %s\n", e.what());
  }
  return vorn::kFailed;
}
