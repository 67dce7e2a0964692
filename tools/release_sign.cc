// vorn-release sign and verify: the signed manifest of a release, and the installer's view of it.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base64.h"
#include "check.h"
#include "cli.h"
#include "json.h"
#include "paths.h"
#include "platform.h"
#include "publish.h"

namespace vorn {
namespace {

constexpr char kSignHelp[] =
    "usage: vorn-release sign --key KEYFILE --version V [--platform P] BUNDLE.zip [-o MANIFEST]\n"
    "       vorn-release sign --key KEYFILE --version V --platform P=FILE... [-o MANIFEST]\n"
    "       with any of: --notes FILE --minimum-system VERSION --critical --channel NAME\n"
    "       --bridge\n"
    "\n"
    "Signs the release description of version V, with the size and SHA-256 of each\n"
    "archive, and writes the manifest to standard output or MANIFEST. BUNDLE.zip is\n"
    "described for platform P (default darwin-x64); --platform P=FILE, repeatable,\n"
    "describes FILE for platform P. KEYFILE or one archive may be -, standard input.\n"
    "\n"
    "Before signing, each archive is checked as 'vorn-release check --version V' checks\n"
    "it; an archive the installer would refuse is not signed, and every reason is listed.\n"
    "Then the manifest is verified as the installer verifies it.\n"
    "\n"
    "Signed with the version, for the app (the installer ignores them): --notes FILE,\n"
    "release notes (UTF-8 text, at most 16 KiB); --minimum-system VERSION, the oldest\n"
    "macOS the release runs on, such as 12.0; --critical, to be installed without\n"
    "waiting; --channel NAME, the feed it is meant for, such as stable or beta. The\n"
    "time of signing goes in as Released (SOURCE_DATE_EPOCH, when set, stands for now).\n"
    "\n"
    "The vorn-install a release ships (Contents/Resources/vorn-install), if it ships one,\n"
    "must carry the public half of KEYFILE, or the version after it could not be\n"
    "installed. --bridge\n"
    "signs anyway: the release that moves to a new key, signed with the old one and\n"
    "shipping an installer built with the new one.\n";
constexpr char kVerifyHelp[] =
    "usage: vorn-release verify --public-key KEY MANIFEST BUNDLE.zip [--platform P]\n"
    "\n"
    "Runs the installer's own verification of MANIFEST and BUNDLE.zip against the\n"
    "public key KEY for platform P (default darwin-x64). KEY is the base64 key text that\n"
    "keygen and pubkey print, a file holding it, or a PEM public key (text or file).\n"
    "Prints the signed version and exits 0, or says what does not verify and why and\n"
    "exits 1 (the installer says \"invalid package\" for a signature, platform, size or\n"
    "digest that does not match). MANIFEST or BUNDLE.zip may be -, standard input.\n"
    "What the release says about itself (notes, minimum macOS, critical, channel,\n"
    "released) is told on standard error.\n";

constexpr std::size_t kMaxNotes = 16 * 1024;

// systemversion tells whether v is a macOS product version: 10 to 15 or 26 and later
// (macOS went from 15 to 26; 16 to 25 are Darwin kernel versions), then up to two more
// numbers, such as 12.0 or 10.15.7.
bool systemversion(std::string_view v) {
  const int major = std::atoi(std::string(v.substr(0, v.find('.'))).c_str());
  if (major >= 16 && major <= 25) return false;
  int parts = 0;
  for (std::size_t at = 0; at <= v.size(); parts++) {
    const std::size_t dot = std::min(v.find('.', at), v.size());
    const std::string_view n = v.substr(at, dot - at);
    if (n.empty() || n.size() > 3 || n.find_first_not_of("0123456789") != n.npos) return false;
    if (n.size() > 1 && n[0] == '0') return false;
    if (parts == 0 && (n.size() < 2)) return false;
    at = dot + 1;
  }
  return parts <= 3;
}

// channel tells whether name can name a channel: lower-case letters, digits, and . _ -
// inside, at most 32 bytes.
bool channel(std::string_view name) {
  if (name.empty() || name.size() > 32) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return name.front() != '.' && name.front() != '-' && name.front() != '_';
}

// released is the time of signing as UTC text: SOURCE_DATE_EPOCH when set, for builds
// that must come out the same, else now.
std::string released() {
  std::int64_t t = static_cast<std::int64_t>(std::time(nullptr));
  if (const char* e = std::getenv("SOURCE_DATE_EPOCH"); e != nullptr && *e != '\0') {
    char* end = nullptr;
    const long long v = std::strtoll(e, &end, 10);
    if (*end == '\0' && v >= 0) t = v;
  }
  return utc(t);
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

}  // namespace

int signmain(int argc, char** argv) {
  Args a;
  std::string why;
  if (!parse(argc, argv,
             {"--key", "--version", "--platform", "-o", "--notes", "--minimum-system", "--channel"},
             {"--critical", "--bridge"}, &a, &why))
    return usage("sign", why, kSignHelp);
  if (a.Help) return std::fputs(kSignHelp, stdout), 0;
  std::optional<std::string> keyfile, version, out, notes_path, minimum, channel_name;
  if (!one(a, "--key", &keyfile, &why) || !one(a, "--version", &version, &why) ||
      !one(a, "-o", &out, &why) || !one(a, "--notes", &notes_path, &why) ||
      !one(a, "--minimum-system", &minimum, &why) || !one(a, "--channel", &channel_name, &why))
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
  // The host library offers and orders semantic versions only: a release it would refuse
  // is not signed.
  if (!semver(*version))
    return usage("sign",
                 "--version " + *version +
                     " is not a semantic version: want MAJOR.MINOR.PATCH, optionally followed "
                     "by -PRERELEASE, such as 1.4.0 or 2.0.0-beta.1",
                 kSignHelp);
  if (minimum && !systemversion(*minimum))
    return usage("sign",
                 "--minimum-system " + *minimum +
                     " is not a macOS version such as 12.0 or 10.15.7",
                 kSignHelp);
  if (channel_name && !channel(*channel_name))
    return usage("sign",
                 "--channel " + *channel_name +
                     " cannot name a channel: lower-case letters, digits, . _ -, at most 32",
                 kSignHelp);

  std::string notes;
  if (notes_path) {
    if (*notes_path == "-" && reads > 0)
      return usage("sign", "standard input can be read only once", kSignHelp);
    if (Error e = readinput(*notes_path, &notes)) return failed("sign", *e);
    if (notes.size() > kMaxNotes)
      return failed("sign", shown(*notes_path) + ": " + std::to_string(notes.size()) +
                                " bytes of notes; at most " + std::to_string(kMaxNotes));
    if (!utf8(notes)) return failed("sign", shown(*notes_path) + ": the notes are not UTF-8 text");
  }

  Key key;
  if (Error e = loadkey(*keyfile, &key)) return failed("sign", *e);
  std::string signer_der;
  if (Error e = publicder(key, &signer_der)) return failed("sign", *e);
  const std::string signer = base64(signer_der);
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
      if (Error e = privatecopy(tempdir(), &f)) return failed("sign", *e);
    }
    Report r;
    if (Error e = check(f, *version, &r)) return failed("sign", *e);
    // The release key of the next release is the one this release's installer carries.
    std::vector<Record> slices;
    bool ships = false;
    if (r.Errors.empty()) {
      if (::lseek(f.Fd, 0, SEEK_SET) != 0)
        return failed("sign", oserror("seek", shown(path), errno));
      if (Error e = shipped(f, &slices, &ships)) r.Errors.push_back(Finding{"", "", *e});
    }
    for (const Record& slice : slices) {
      const auto k = slice.find("key");
      const std::string carried = k == slice.end() ? "" : k->second;
      if (carried == signer) continue;
      if (a.Flags.contains("--bridge")) {
        std::fprintf(stderr,
                     "vorn-release sign: %s: the bridge to a new key: signed with %s, its "
                     "installer (%s) takes %s from the next release on\n",
                     shown(path).c_str(), signer.c_str(), slice.at("platform").c_str(),
                     carried.c_str());
        continue;
      }
      r.Errors.push_back(Finding{
          "", "", "its " + std::string(kShippedInstaller) + " (" + slice.at("platform") +
                      ") carries the release key " + (carried.empty() ? "(none)" : carried) +
                      ", not the signing key's " + signer +
                      ": the next release could not be installed. Ship an installer built "
                      "with this key, or pass --bridge for the release that moves to its key"});
    }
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
  std::string payload = "{\"Version\":" + quote(*version) + ",\"Files\":{" + files + "}";
  if (notes_path) payload += ",\"Notes\":" + quote(notes);
  if (minimum) payload += ",\"MinimumSystemVersion\":" + quote(*minimum);
  if (a.Flags.contains("--critical")) payload += ",\"Critical\":true";
  if (channel_name) payload += ",\"Channel\":" + quote(*channel_name);
  payload += ",\"Released\":" + quote(released()) + "}";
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
  // What the release says about itself: told, not part of the answer on standard output.
  Envelope envelope;
  Details d;
  if (!decode(manifest, &envelope) && !decode(envelope.Payload, &d)) {
    std::string said;
    if (!d.Channel.empty()) said += ", channel " + d.Channel;
    if (d.Critical) said += ", critical";
    if (!d.MinimumSystemVersion.empty()) said += ", for macOS " + d.MinimumSystemVersion + " or later";
    if (!said.empty() && !d.Released.empty()) said += ", released " + d.Released;
    if (!said.empty()) std::fprintf(stderr, "vorn-release verify: %s%s\n", version.c_str(), said.c_str());
    if (!d.Notes.empty()) std::fprintf(stderr, "vorn-release verify: notes:\n%s\n", d.Notes.c_str());
  }
  return std::fflush(stdout) == 0 ? 0 : failed("verify", "cannot write standard output");
}
}  // namespace vorn
