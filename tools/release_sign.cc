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
#include <vector>

#include "base64.h"
#include "check.h"
#include "cli.h"
#include "config.h"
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
    "installs the version after it: it must be a vorn-install built for this app's names,\n"
    "with a slice for the archive's platform, carrying the public half of KEYFILE. With\n"
    "--bridge, the release that moves to a new key, signed with the old one, every slice\n"
    "must carry one and the same new key instead. A platform P is darwin-arm64,\n"
    "darwin-x64, or the platform of a slice of the vorn-install the archive ships.\n"
    "--minimum-system may not be older than the bundle's LSMinimumSystemVersion (its\n"
    "Info.plist) or the macOS its vorn-install runs on (10.15 on Intel, 11.0 on Apple\n"
    "silicon). MANIFEST is written whole through a temporary file, never over an input.\n";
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
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return name.front() != '.' && name.front() != '-' && name.front() != '_';
}

// kLastSecond is 9999-12-31T23:59:59Z, the last time Released can write.
constexpr std::int64_t kLastSecond = 253402300799;

// released gives the time of signing as UTC text: SOURCE_DATE_EPOCH when set, for builds
// that must come out the same, else now. A SOURCE_DATE_EPOCH that is no number of seconds
// from 1970 to the year 9999 is an error, never a bad Released.
Error released(std::string* out) {
  std::int64_t t = static_cast<std::int64_t>(std::time(nullptr));
  if (const char* e = std::getenv("SOURCE_DATE_EPOCH"); e != nullptr && *e != '\0') {
    const std::string_view v = e;
    std::int64_t n = 0;
    bool ok = v.size() <= 12 && v.find_first_not_of("0123456789") == v.npos;
    for (char c : v) n = ok ? n * 10 + (c - '0') : 0;
    if (!ok || n > kLastSecond)
      return "SOURCE_DATE_EPOCH=" + std::string(v) +
             " is not a time of signing: want the seconds since 1970-01-01T00:00:00Z, from 0 "
             "to " +
             std::to_string(kLastSecond) + " (the end of the year 9999)";
    t = n;
  }
  *out = utc(t);
  return none;
}

// installerminimum is the oldest macOS the installer for platform runs on ("" for another
// platform): its Intel build from 10.15, its Apple silicon build from 11.0.
std::string_view installerminimum(std::string_view platform) {
  if (platform == "darwin-arm64") return "11.0";
  if (platform == "darwin-x64") return "10.15";
  return "";
}

// older tells whether macOS version a comes before b, number by number (10.15 < 11.0).
bool older(std::string_view a, std::string_view b) {
  while (!a.empty() || !b.empty()) {
    auto take = [](std::string_view* v) {
      const std::size_t dot = std::min(v->find('.'), v->size());
      const long n = std::atol(std::string(v->substr(0, dot)).c_str());
      v->remove_prefix(std::min(dot + 1, v->size()));
      return n;
    };
    const long x = take(&a), y = take(&b);
    if (x != y) return x < y;
  }
  return false;
}

// get is a build record's field, "" when the record lacks it.
std::string get(const Record& r, const char* name) {
  const auto it = r.find(name);
  return it == r.end() ? "" : it->second;
}

// names is how a build record's names, or this tool's, are told.
std::string names(std::string_view bundle, std::string_view executable, std::string_view version) {
  return "bundle " + std::string(bundle) + ", executable " + std::string(executable) +
         ", version file " + std::string(version);
}

// sameinput tells whether out names the same file as one of the inputs.
bool sameinput(const std::string& out, const std::vector<std::string>& inputs) {
  struct stat o, i;
  if (::stat(out.c_str(), &o) != 0) return false;  // made anew: nothing read can be there
  for (const std::string& in : inputs) {
    if (in == "-" || ::stat(in.c_str(), &i) != 0) continue;
    if (i.st_dev == o.st_dev && i.st_ino == o.st_ino) return true;
  }
  return false;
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

// Bridge is what sign --bridge has seen: the new key, and the first slice carrying it.
struct Bridge {
  bool On = false;
  std::string Key, From;
};

// judgeshipped adds to *r why the vorn-install that the archive f, for platform and shown
// as path, ships could not install the release after this one: it must be a vorn-install
// (a build record), with a slice for the platform, built for this app's names, carrying
// the signing key, or with --bridge one and the same usable new key in every slice; and the
// release may not be offered to a macOS older than its app or its installer needs.
void judgeshipped(const File& f, const std::string& platform, const std::string& path,
                  const std::string& signer, const std::optional<std::string>& minimum,
                  Bridge* bridge, Report* r) {
  std::vector<Record> slices;
  bool ships = false;
  std::string plist;
  bool has_plist = false;
  if (Error e = shipped(f, &slices, &ships)) return r->Errors.push_back(Finding{"", "", *e});
  if (Error e = member(f, kInfoPlist, &plist, &has_plist))
    return r->Errors.push_back(Finding{"", "", *e});
  const std::string installer = "its " + std::string(kShippedInstaller);
  bool slice_for_platform = false;
  std::string carried_platforms;
  for (const Record& slice : slices) {
    slice_for_platform = slice_for_platform || get(slice, "platform") == platform;
    carried_platforms += (carried_platforms.empty() ? "" : ", ") +
                         (get(slice, "platform").empty() ? "(none)" : get(slice, "platform"));
  }
  if (ships && slices.empty()) {
    r->Errors.push_back(Finding{
        "", "",
        installer + " has no build record: it is no vorn-install (a script, a link, "
                    "another program?), and the next release could not be installed. Ship the "
                    "vorn-install built for this app"});
  } else if (ships && !slice_for_platform) {
    r->Errors.push_back(
        Finding{"", "",
                installer + " has a slice for " + carried_platforms + ", not for " + platform +
                    ", the platform this archive is signed for: the next release could not "
                    "be installed there. Ship a vorn-install built for " +
                    platform});
  } else if (!ships && !selectable(platform, slices)) {
    r->Errors.push_back(Finding{"", "", unselectable(platform)});
  }
  for (const Record& slice : slices) {
    const std::string p = get(slice, "platform").empty() ? "(no platform)" : get(slice, "platform");
    if (get(slice, "bundle") != kBundleName || get(slice, "executable") != kExecutable ||
        get(slice, "version-file") != kVersionFile || get(slice, "asar") != kAsarFile) {
      r->Errors.push_back(Finding{
          "", "",
          installer + " (" + p + ") was built for " +
              names(get(slice, "bundle"), get(slice, "executable"), get(slice, "version-file")) +
              "; this app has " + names(kBundleName, kExecutable, kVersionFile) +
              ": every update after this release would fail. Ship the vorn-install "
              "built with this app's names"});
    }
    const std::string carried = get(slice, "key");
    if (!bridge->On) {
      if (carried == signer) continue;
      r->Errors.push_back(Finding{
          "", "",
          installer + " (" + p + ") carries the release key " +
              (carried.empty() ? "(none)" : carried) + ", not the signing key's " + signer +
              ": the next release could not be installed. Ship an installer "
              "built with this key, or pass --bridge for the release that moves to its key"});
      continue;
    }
    // A bridge moves every slice of every archive to one and the same new key.
    std::string wrong;
    if (carried.empty()) {
      wrong = "carries no release key and could install nothing";
    } else if (Error e = carriedkey(carried)) {
      wrong = "carries a release key it cannot use (" + *e + ")";
    } else if (carried == signer) {
      wrong = "still carries the signing key";
    } else if (!bridge->Key.empty() && carried != bridge->Key) {
      wrong = "carries the new key " + carried + ", another than " + bridge->Key + " (" +
              bridge->From + ")";
    }
    if (!wrong.empty()) {
      r->Errors.push_back(
          Finding{"", "",
                  "--bridge: " + installer + " (" + p + ") " + wrong +
                      ": a bridge ships one new release key in every slice, or some "
                      "installations could not take the next release"});
      continue;
    }
    if (bridge->Key.empty()) bridge->Key = carried, bridge->From = path + " (" + p + ")";
  }
  if (bridge->On && !ships)
    r->Errors.push_back(Finding{
        "", "",
        "--bridge, but it ships no " + std::string(kShippedInstaller) + " with the new key"});
  // The release must not be offered to a macOS its app or its installer cannot run on.
  if (minimum && has_plist) {
    const std::string needs = plistminimum(plist);
    if (!needs.empty() && older(*minimum, needs))
      r->Errors.push_back(Finding{"", "",
                                  "--minimum-system " + *minimum + " is older than the macOS " +
                                      needs + " its Info.plist asks for (LSMinimumSystemVersion)"});
  }
  if (minimum && slice_for_platform && !installerminimum(platform).empty() &&
      older(*minimum, installerminimum(platform)))
    r->Errors.push_back(Finding{"", "",
                                "--minimum-system " + *minimum + " is older than macOS " +
                                    std::string(installerminimum(platform)) +
                                    ", the oldest its vorn-install (" + platform + ") runs on"});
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
                 "--minimum-system " + *minimum + " is not a macOS version such as 12.0 or 10.15.7",
                 kSignHelp);
  if (channel_name && !channel(*channel_name))
    return usage("sign",
                 "--channel " + *channel_name +
                     " cannot name a channel: lower-case letters, digits, . _ -, at most 32",
                 kSignHelp);

  std::string when;
  if (Error e = released(&when)) return failed("sign", *e);
  if (out) {
    std::vector<std::string> inputs{*keyfile};
    for (const auto& [platform, path] : archives) inputs.push_back(path);
    if (notes_path) inputs.push_back(*notes_path);
    if (sameinput(*out, inputs))
      return usage("sign", "-o " + *out + " is one of the files signed or read: it would be lost",
                   kSignHelp);
  }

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
  Bridge bridge{a.Flags.contains("--bridge"), "", ""};
  for (const auto& [platform, path] : archives) {
    File& f = opened[platform];
    if (Error e = openinput(path, &f)) return failed("sign", *e);
    if (path != "-") {
      if (Error e = privatecopy(tempdir(), &f)) return failed("sign", *e);
    }
    Report r;
    if (Error e = check(f, *version, &r)) return failed("sign", *e);
    if (r.Errors.empty()) judgeshipped(f, platform, shown(path), signer, minimum, &bridge, &r);
    for (const Finding& m : r.Errors) failed("sign", shown(path) + ": " + m.Text);
    for (const Finding& m : r.Warnings)
      std::fprintf(stderr, "vorn-release sign: warning: %s: %s\n", shown(path).c_str(),
                   m.Text.c_str());
    refused += !r.Errors.empty();
  }
  if (bridge.On && refused == 0)
    std::fprintf(stderr,
                 "vorn-release sign: the bridge to a new key: signed with %s, its installers take "
                 "%s from the next release on\n",
                 signer.c_str(), bridge.Key.c_str());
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
  payload += ",\"Released\":" + quote(when) + "}";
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
    if (!d.MinimumSystemVersion.empty())
      said += ", for macOS " + d.MinimumSystemVersion + " or later";
    if (!said.empty() && !d.Released.empty()) said += ", released " + d.Released;
    if (!said.empty())
      std::fprintf(stderr, "vorn-release verify: %s%s\n", version.c_str(), said.c_str());
    if (!d.Notes.empty())
      std::fprintf(stderr, "vorn-release verify: notes:\n%s\n", d.Notes.c_str());
  }
  return std::fflush(stdout) == 0 ? 0 : failed("verify", "cannot write standard output");
}
}  // namespace vorn
