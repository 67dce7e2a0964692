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

// The product's names are set when vorn is built (CMake's VORN_* settings), so that one
// source serves any Electron app; these are the defaults.
#ifndef VORN_BUNDLE_NAME
#define VORN_BUNDLE_NAME "Fenly.app"
#endif
#ifndef VORN_EXECUTABLE
#define VORN_EXECUTABLE "Contents/MacOS/Electron"
#endif
#ifndef VORN_VERSION_FILE
#define VORN_VERSION_FILE "Contents/Resources/app/package.json"
#endif
#ifndef VORN_ASAR_FILE
#define VORN_ASAR_FILE "Contents/Resources/app.asar"
#endif
// The platform key selects this executable's archive in a manifest. Each slice of a
// universal binary is compiled on its own, so each selects its own.
#ifndef VORN_PLATFORM
#if defined(__aarch64__) || defined(__arm64__)
#define VORN_PLATFORM "darwin-arm64"
#elif defined(__x86_64__)
#define VORN_PLATFORM "darwin-x64"
#else
#error "no platform key for this architecture; configure with -DVORN_PLATFORM=KEY"
#endif
#endif

inline constexpr char kPlatform[] = VORN_PLATFORM;
inline constexpr char kBundleName[] = VORN_BUNDLE_NAME;
inline constexpr char kExecutable[] = VORN_EXECUTABLE;
// kVersionFile holds the app's version; an app packed into an archive has kAsarFile
// instead, with the version file's base name at its root.
inline constexpr char kVersionFile[] = VORN_VERSION_FILE;
inline constexpr char kAsarFile[] = VORN_ASAR_FILE;
inline constexpr char kUpdatePrefix[] = "vorn-";
inline constexpr char kStagePrefix[] = ".vorn-stage-";
inline constexpr char kBackupInfix[] = ".previous-";
inline constexpr char kTrialVariable[] = "VORN_TRIAL";
// kQuietVariable, set to "1", tells a trial launch that the user quit the app: it shows
// nothing, and nothing is launched after it.
inline constexpr char kQuietVariable[] = "VORN_TRIAL_QUIET";
inline constexpr char kRollback[] = "rollback";
inline constexpr char kManifestFile[] = "manifest.json";
inline constexpr char kBundleFile[] = "bundle.zip";
inline constexpr char kReadyMarker[] = "ready";
inline constexpr char kCommitMarker[] = "commit";
inline constexpr char kHealthyMarker[] = "healthy";
// kLaunchedMarker, written once the trial launch has started, tells the host a version
// that failed its trial from one that could not be started.
inline constexpr char kLaunchedMarker[] = "launched";
// kQuietMarker, a regular file the host writes before "commit", asks for a quiet trial.
inline constexpr char kQuietMarker[] = "quiet";

}  // namespace vorn
