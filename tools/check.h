// check: a release archive held to the installer's rule book before it ships.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "error.h"
#include "files.h"

namespace vorn {

// Finding is one thing check found: the rule it is about (a stable code, see rule in
// rules.h), the archive member it concerns ("" for the archive as a whole) and the text.
struct Finding {
  std::string Rule;
  std::string Path;
  std::string Text;
};

// Report is what check found. The installer accepts the archive when Errors is empty.
struct Report {
  std::vector<Finding> Errors;    // each one would make the installer refuse it
  std::vector<Finding> Warnings;  // accepted, but the app is likely to break
  std::vector<Finding> Notes;     // harmless, such as entries the installer skips
  std::string Version;            // from package.json, when it was read
};

// add appends the finding text about the member path to list.
void add(std::vector<Finding>* list, std::string path, std::string text);

// check lists every problem of archive that it can find, without writing anything: each
// entry judged by the rule book, its data read and verified as extraction reads it, the
// places entries and links take in the stage, the links as a set, the executable, and
// package.json with its version, compared with version when given. The error is for an
// archive whose size cannot be read.
Error check(const File& archive, const std::optional<std::string>& version, Report* out);

// Record is one build record of a vorn-install slice: key, platform, bundle, executable,
// version-file, asar.
using Record = std::map<std::string, std::string>;
// carriedkey checks the release key text a build record carries (base64 SubjectPublicKeyInfo)
// as the installer checks its own: the error says why the installer could not use it.
Error carriedkey(std::string_view text);
// records finds the build records in the bytes of a vorn-install, one per slice.
std::vector<Record> records(std::string_view bytes);

// kShippedInstaller is where an app ships its vorn-install, inside its bundle.
inline constexpr char kShippedInstaller[] = "Contents/Resources/vorn-install";
// member reads the archive's entry kBundleName/name whole (at most 256 MiB) into *out;
// *found is false when there is none.
Error member(const File& archive, const std::string& name, std::string* out, bool* found);
// shipped reads the build records of the vorn-install that archive ships; *found is false
// when it ships none.
Error shipped(const File& archive, std::vector<Record>* out, bool* found);

// kPlatforms are the platform keys the installer's own builds select their archive by.
inline constexpr std::string_view kPlatforms[] = {"darwin-arm64", "darwin-x64"};
// selectable tells whether an installer can select the archive of platform: the platform
// of a slice of the vorn-install the archive ships, or one of kPlatforms when it ships none.
bool selectable(std::string_view platform, const std::vector<Record>& slices);
// unselectable is the reason for a platform no installer selects.
std::string unselectable(std::string_view platform);

// kInfoPlist is the bundle's property list, which names the oldest macOS the app runs on.
inline constexpr char kInfoPlist[] = "Contents/Info.plist";
// plistminimum is the LSMinimumSystemVersion of an XML property list, "" when it has none
// or cannot be read (a binary one).
std::string plistminimum(std::string_view plist);

}  // namespace vorn
