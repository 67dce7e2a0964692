// vorn-release: the release side of vorn. It makes the release key, packs an app
// bundle the way the installer reads it, signs the manifest, and runs the installer's
// own verification and extraction rules on a release before it is published. Each
// command lives in a file of its own (release_*.cc), on the shared command line of cli.h.
#include <cstdio>
#include <exception>
#include <string_view>

#include "cli.h"
#include "config.h"
#include "fail.h"

namespace vorn {
namespace {

constexpr char kToolVersion[] = VORN_VERSION;  // the project version, from CMake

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
