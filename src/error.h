// Error values: every low-level step reports failure by returning one.
#pragma once

#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace vorn {

// Error is a message naming the operation, the path or offset and the reason, or none.
using Error = std::optional<std::string>;
inline constexpr std::nullopt_t none = std::nullopt;

// oserror is the message of a system call that failed on path with errno err:
// "op path: reason".
inline std::string oserror(std::string_view op, std::string_view path, int err) {
  return std::string(op) + " " + std::string(path) + ": " + std::strerror(err);
}

// The installer's own fixed texts; callers and tests compare them verbatim.
inline constexpr char kInvalidPackage[] = "invalid package";
inline constexpr char kRenameFailed[] = "rename failed";
inline constexpr char kBackupExists[] = "backup exists";
inline constexpr char kNoExecutablePath[] = "cannot find executable path";

}  // namespace vorn
