// The release tool's shared command line: how each command reads its arguments, tells
// its errors and reads its inputs (files or standard input, keys in every form).
#pragma once

#include <openssl/crypto.h>

#include <cstddef>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "crypto.h"
#include "error.h"
#include "files.h"

namespace vorn {

inline constexpr int kFailed = 1;  // something failed or would be refused
inline constexpr int kUsage = 2;   // the command line is wrong

inline constexpr char kStdin[] = "standard input";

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
           std::initializer_list<std::string_view> flags, Args* out, std::string* why);
// one gives the value of option name, given at most once, in *out.
bool one(const Args& a, const std::string& name, std::optional<std::string>* out, std::string* why);
// platforms reads each --platform P=FILE of a into *archives. A bare --platform P names
// the platform of BUNDLE.zip, where bundle takes one, and is a mistake elsewhere.
bool platforms(const Args& a, std::map<std::string, std::string>* archives,
               std::optional<std::string>* bundle, std::string* why);
// usage tells a command line error of command, with its help; it gives kUsage.
int usage(std::string_view command, const std::string& why, const char* help);
// failed tells that command failed and why; it gives kFailed.
int failed(std::string_view command, const std::string& message);

// Secret is text that must not outlive its use: it is wiped when dropped.
struct Secret {
  std::string Text;
  Secret() = default;
  Secret(const Secret&) = delete;
  ~Secret() { OPENSSL_cleanse(Text.data(), Text.size()); }
};

// shown is how a FILE argument is named in messages.
std::string shown(const std::string& path);
// stdins counts the arguments that name standard input, which can be read only once.
std::size_t stdins(std::initializer_list<std::string_view> args);
// readinput reads the whole file at path, or standard input for "-".
Error readinput(const std::string& path, std::string* out);
// openinput opens the file at path, or a private copy of standard input for "-".
Error openinput(const std::string& path, File* out);
// loadkey reads the release key (PKCS#8 PEM) at path, or from standard input for "-".
Error loadkey(const std::string& path, Key* out);
// publickey turns the --public-key argument into the base64 key text the installer is
// built with: that text, a file holding it, or a PEM public key, as text or in a file.
Error publickey(const std::string& arg, std::string* out);
// output writes text to path, or to standard output when path is empty.
Error output(const std::string& path, std::string_view text);

// The commands, each given the whole command line (argv[1] is its name).
int keygenmain(int argc, char** argv);
int pubkeymain(int argc, char** argv);
int inspectmain(int argc, char** argv);
int packmain(int argc, char** argv);
int checkmain(int argc, char** argv);
int signmain(int argc, char** argv);
int verifymain(int argc, char** argv);
int publishmain(int argc, char** argv);

}  // namespace vorn
