// Build-time constants of the installer. The key and the poll interval are set
// per executable (config.cc is compiled once for the product, once for tests).
#pragma once

#include <chrono>
#include <string_view>

namespace vorn {

// kReleaseKey is the base64 SubjectPublicKeyInfo of the release-signing key.
extern const std::string_view kReleaseKey;
// kPoll is the sleep between polls: 250 ms in the product.
extern const std::chrono::milliseconds kPoll;

inline constexpr int kRenameTries = 80;  // move: about 20 s
inline constexpr int kHostPolls = 240;   // host exit wait: about 60 s
inline constexpr int kTrialPolls = 360;  // trial window: about 90 s

inline constexpr char kPlatform[] = "darwin-x64";
inline constexpr char kBundleName[] = "Fenly.app";
inline constexpr char kExecutable[] = "Contents/MacOS/Electron";
inline constexpr char kVersionFile[] = "Contents/Resources/app/package.json";
inline constexpr char kUpdatePrefix[] = "vorn-";
inline constexpr char kStagePrefix[] = ".vorn-stage-";
inline constexpr char kBackupInfix[] = ".previous-";
inline constexpr char kTrialVariable[] = "VORN_TRIAL";
inline constexpr char kRollback[] = "rollback";
inline constexpr char kManifestFile[] = "manifest.json";
inline constexpr char kBundleFile[] = "bundle.zip";
inline constexpr char kReadyMarker[] = "ready";
inline constexpr char kCommitMarker[] = "commit";
inline constexpr char kHealthyMarker[] = "healthy";

}  // namespace vorn
