// Shared test helpers: temporary directories, run failures, small file utilities.
#pragma once

#include <stdlib.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>

namespace vorn {

// TempDir is a fresh directory, removed with its contents.
struct TempDir {
  std::string Path = std::filesystem::temp_directory_path() / "vorn-XXXXXX";
  TempDir() {
    // The system's temporary directory may lie behind a link (on macOS /var leads to
    // /private/var); processes see the resolved path, so the tests use that one.
    std::error_code ec;
    if (!::mkdtemp(Path.data())) {
      Path.clear();
    } else if (auto real = std::filesystem::canonical(Path, ec); !ec) {
      Path = real;
    }
  }
  TempDir(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(Path, ec);
  }
};

// panicof runs fn and returns the message of the Panic it throws, or "".
std::string panicof(const std::function<void()>& fn);

// slurp returns the content of path, or "<missing>" when it cannot be read.
std::string slurp(const std::string& path);
// spit writes text to path (creating parent directories) with mode.
void spit(const std::string& path, const std::string& text, mode_t mode = 0644);

}  // namespace vorn

#include <string_view>
#include <vector>

#include "config.h"

namespace vorn {

// testkey is the fixture private key (PEM) whose public half the test installer carries.
std::string testkey();
// testpub is that public key as base64 SubjectPublicKeyInfo.
std::string testpub();
// WeakKey is an Ed25519 public key no signature should be checked against.
struct WeakKey {
  std::string Key;   // base64 SubjectPublicKeyInfo
  std::string What;  // which point, or which encoding
};
// weakkeys are the points of small order and non-canonical encodings (testdata/weak-keys.txt).
std::vector<WeakKey> weakkeys();
// sha256hex is the lower-case SHA-256 of data.
std::string sha256hex(std::string_view data);
// releasetext is a release description with one package, for this build's platform
// unless another is named.
std::string releasetext(std::string_view version, std::int64_t size, std::string_view sha256,
                        std::string_view platform = kPlatform);
// envelope is manifest.json text for payload and a signature given as raw bytes.
std::string envelope(std::string_view payload, std::string_view signature);
// signedmanifest signs payload with the fixture key.
std::string signedmanifest(std::string_view payload);

// execfailuresseen tells whether posix_spawn reports a program that cannot be executed.
// Under qemu-user it does not: the emulator runs the spawn's vfork as a fork, so the
// child's failed exec never reaches the parent, which sees a child exit with 127.
bool execfailuresseen();

// asarbytes is an Electron archive (asar) with header text json and data after it,
// laid out as Electron's packer lays it out.
std::string asarbytes(const std::string& json, const std::string& data);
// asarpackage is an archive holding only package.json, with text.
std::string asarpackage(const std::string& text);

// Ran is what a finished program left: its exit status (128 + signal when killed).
struct Ran {
  int Status = -1;
  std::string Out;
  std::string Err;
};
// Child is a program started by startprog and not yet waited for.
struct Child {
  pid_t Pid = -1;
  std::string Out, Err;  // files that collect its standard output and error
};
// startprog starts argv[0] as runprog does, without waiting.
Child startprog(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
                const std::string& cwd = "");
// finish waits for c and collects what it left.
Ran finish(const Child& c);

// runprog runs argv[0] with argv, in directory cwd (the test's own when empty) and with
// the environment env (the test's own when empty), and collects its output and status.
Ran runprog(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
            const std::string& cwd = "");

}  // namespace vorn
