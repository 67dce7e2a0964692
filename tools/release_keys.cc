// vorn-release keygen, pubkey and inspect: the release key, and the one a built installer carries.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base64.h"
#include "check.h"
#include "cli.h"
#include "paths.h"
#include "platform.h"

namespace vorn {
namespace {

// The three commands here make a release key, print its public half again, and compare it with
// what a built installer carries. keygen and pubkey derive the printed line in the same way,
// through publicder and base64, so both give the same text for one key. inspect reads the build
// records out of a binary and judges each on its own, so one run reports on all slices.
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
constexpr char kInspectHelp[] =
    "usage: vorn-release inspect [--public-key KEY] vorn-install\n"
    "\n"
    "Shows what a built installer carries, for each architecture slice: its platform key,\n"
    "the release key it accepts updates signed with, and the app's names (bundle,\n"
    "executable, version file). With --public-key (as for verify), exits 1 unless every\n"
    "slice carries that key; an installer built without a key always fails. Run it on the\n"
    "vorn-install an app ships, before it ships.\n";
}  // namespace

// Everything that can be computed is computed before the file exists; then the file is written,
// flushed and closed, and only after that is the public key printed. A failure on the way removes
// the new file.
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
  // The public half is derived before the file is created, so that a failure here leaves nothing
  // on the disk to clean up.
  if (Error e = publicder(key, &der)) return failed("keygen", *e);

  // Exclusive creation: an existing key, or a link planted where it goes, is never
  // overwritten. The mode is set again because the umask may have taken bits away. The
  // key and its name in the folder are on the disk before the key is reported made: a
  // crash then must not lose a key whose public half is already built into installers.
  File f;
  // This must return directly and not fall through to the unlink below: when creation fails, the
  // file at path may be someone else's existing key.
  if (Error e = create(path, 0600, &f)) return failed("keygen", *e);
  // From here on e holds the first failure and each later step runs only while e is empty, so the
  // file can be closed and removed in one place.
  Error e = fchmod(f, 0600);
  if (!e)
    e = write(f, Bytes(reinterpret_cast<const std::uint8_t*>(pem.Text.data()), pem.Text.size()));
  // Needs the descriptor still open, so it comes before close. errno is read at once, before
  // another call can change it.
  if (!e && ::fsync(f.Fd) != 0) e = oserror("fsync", path, errno);
  // Closes after a failed step too. Its result is kept in c, so it cannot replace the earlier
  // error in e.
  Error c = close(&f);
  // The file's own fsync does not promise that its directory entry is on the disk, so the folder
  // is flushed as well, and only once the contents are written and closed.
  if (!e && !c) c = flushdir(parent(path));
  if (e || c) {
    ::unlink(path.c_str());  // ours: it was created exclusively above
    // The error from writing is told before one from closing or flushing the folder, since it
    // happened first.
    return failed("keygen", e ? *e : *c);
  }
  std::printf("%s\n", base64(der).c_str());
  std::fprintf(stderr,
               "vorn-release keygen: private key written to %s; keep it secret.\n"
               "Build the installer with -DVORN_RELEASE_KEY=<the public key above>.\n",
               path.c_str());
  // The key file stays even if this fails: it is complete, and pubkey can print the same line from
  // it again.
  return std::fflush(stdout) == 0 ? 0 : failed("keygen", "cannot write standard output");
}
// Nothing is stored or changed here: the public key is derived from the private one on each run.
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
// Without --public-key this still judges: a slice with no key, or with one that carriedkey
// rejects, makes the command fail.
int inspectmain(int argc, char** argv) {
  Args a;
  std::string why;
  if (!parse(argc, argv, {"--public-key"}, {}, &a, &why))
    return usage("inspect", why, kInspectHelp);
  if (a.Help) return std::fputs(kInspectHelp, stdout), 0;
  std::optional<std::string> key;
  if (!one(a, "--public-key", &key, &why)) return usage("inspect", why, kInspectHelp);
  if (a.Positional.size() != 1) return usage("inspect", "needs one vorn-install", kInspectHelp);
  std::string want;
  // publickey turns whichever form was given into key text, because the comparison below is
  // between strings. Without the option, want stays empty and is not consulted.
  if (key)
    if (Error e = publickey(*key, &want)) return failed("inspect", *e);
  std::string bytes;
  const std::string& path = a.Positional[0];
  if (Error e = readinput(path, &bytes)) return failed("inspect", *e);
  // Each slice of a universal binary holds its own record.
  int slices = 0, bad = 0;
  // The reference is not const because looking a field up with [] adds an empty value when the
  // name is missing. A missing field therefore prints as nothing and a missing key counts as none.
  for (Record& field : records(bytes)) {
    slices++;
    std::printf(
        "%s:\n  platform key  %s\n  release key   %s\n  bundle        %s\n"
        "  executable    %s\n  version file  %s, or package.json in %s\n",
        shown(path).c_str(), field["platform"].c_str(),
        field["key"].empty() ? "(none: it accepts no update)" : field["key"].c_str(),
        field["bundle"].c_str(), field["executable"].c_str(), field["version-file"].c_str(),
        field["asar"].c_str());
    // The tests go from no key, to an unusable key, to the wrong key. The chain stops at the first
    // that applies, so a slice adds at most one to bad and gets the message nearest its cause.
    if (field["key"].empty()) {
      bad++;
      // The value of failed is dropped on purpose, here and in the branches below: returning it
      // would hide the slices still to come.
      failed("inspect", shown(path) + " (" + field["platform"] +
                            ") was built without a release key and can install nothing");
    } else if (Error e = carriedkey(field["key"])) {
      bad++;
      failed("inspect", shown(path) + " (" + field["platform"] +
                            ") carries a release key it cannot use: " + *e);
    } else if (key && field["key"] != want) {
      bad++;
      failed("inspect", shown(path) + " (" + field["platform"] + ") carries the release key " +
                            field["key"] + ", not " + want);
    }
  }
  // Needs its own test, since a file without records leaves bad at 0 and would otherwise exit with
  // success.
  if (slices == 0)
    return failed("inspect", shown(path) + " is not a vorn-install (no build record)");
  if (std::fflush(stdout) != 0) return failed("inspect", "cannot write standard output");
  // One bad slice is enough: with two slices and one wrong key, bad is 1 and the result is
  // kFailed.
  return bad == 0 ? 0 : kFailed;
}
}  // namespace vorn
