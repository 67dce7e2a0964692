// check: a release archive held to the installer's extraction rules before it ships.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "error.h"

namespace vorn {

// Report is what check found. The installer accepts the archive when Errors is empty.
struct Report {
  std::vector<std::string> Errors;    // each one would make the installer refuse it
  std::vector<std::string> Warnings;  // accepted, but the app is likely to break
  std::vector<std::string> Notes;     // harmless, such as entries the installer skips
  std::string Version;                // from the unpacked package.json, when it was read
};

// check lists every problem of the archive at path that it can find: the entry names,
// links and sizes the installer refuses; then, when there are none, a dry run of the
// extraction into a temporary directory, removed again, and the checks of the
// executable and of the version, compared with version when given. The error is for an
// archive that cannot be opened or a dry run that cannot be set up.
Error check(const std::string& path, const std::optional<std::string>& version, Report* out);

}  // namespace vorn
