// Whole updates: the test installer run by a stand-in host against stand-in versions.
#include <gtest/gtest.h>

#include <filesystem>

#include "update.h"

namespace fs = std::filesystem;

TEST(Update, Installs) {
  const vorn::Scenario cases[] = {
      {.Name = "healthy trial", .WantLaunches = {"new id"}},
      {.Name = "run by a relative path", .Relative = true, .WantLaunches = {"new id"}},
      {.Name = "inherited trial variable replaced",
       .Env = {"VORN_TRIAL=stale"},
       .WantLaunches = {"new id"}},
      {.Name = "stale healthy marker",
       .NewBehaviour = "",
       .Setup = [](vorn::Update& u) { vorn::spit(u.UpdateDir + "/healthy", ""); },
       .WantLaunches = {"new id"}},
      {.Name = "stale commit marker",
       .Setup = [](vorn::Update& u) { vorn::spit(u.UpdateDir + "/commit", ""); },
       .Host = "true",
       .WantLaunches = {"new id"}},
      {.Name = "stale ready marker truncated",
       .Setup = [](vorn::Update& u) { vorn::spit(u.UpdateDir + "/ready", "stale"); },
       .WantLaunches = {"new id"}},
  };
  for (const auto& c : cases) vorn::play(c);
}

TEST(Update, RollsBack) {
  const vorn::Scenario cases[] = {
      {.Name = "trial exits at once",
       .NewBehaviour = "exit 3;",
       .WantInstalled = "1.0.0",
       .WantBackup = "",
       .WantLaunches = {"new id", "previous rollback"}},
      {.Name = "trial never reports",
       .NewBehaviour = "",
       .WantInstalled = "1.0.0",
       .WantBackup = "",
       .WantLaunches = {"new id", "previous rollback"}},
      {.Name = "new version cannot be launched",
       .NewMode = 0644,
       .WantInstalled = "1.0.0",
       .WantBackup = "",
       .WantLaunches = {"previous rollback"}},
  };
  for (const auto& c : cases) vorn::play(c);
}

TEST(Update, Refuses) {
  const vorn::Scenario cases[] = {
      {.Name = "host quits without approving",
       .Host = "true",
       .WantStatus = 2,
       .WantErr = "panic: invalid package",
       .WantInstalled = "1.0.0",
       .WantBackup = ""},
      {.Name = "host approves but keeps running",
       .Host = "touch @U/commit; exec sleep 30",
       .WantStatus = 2,
       .WantErr = "panic: invalid package",
       .WantInstalled = "1.0.0",
       .WantBackup = ""},
      {.Name = "leftover backup",
       .Setup = [](vorn::Update& u) { u.app(u.Backup, "old", "0.9.0", ""); },
       .WantStatus = 2,
       .WantErr = "panic: backup exists",
       .WantInstalled = "1.0.0",
       .WantBackup = "0.9.0"},
      {.Name = "new version lacks its executable",
       .Prepare = [](vorn::Update& u) { fs::remove(u.New + "/Contents/MacOS/Electron"); },
       .WantStatus = 2,
       .WantErr = "panic: invalid package",
       .WantInstalled = "1.0.0",
       .WantBackup = ""},
      {.Name = "unpacked version differs from the signed one",
       .Signed = "2.0.0-beta",
       .WantStatus = 2,
       .WantErr = "panic: invalid package",
       .WantInstalled = "1.0.0",
       .WantBackup = ""},
      {.Name = "package.json with a files array",
       .Prepare =
           [](vorn::Update& u) {
             vorn::spit(u.New + "/Contents/Resources/app/package.json",
                        "{\"version\":\"2.0.0\",\"files\":[\"dist\"]}");
           },
       .WantStatus = 2,
       .WantErr = "panic: json: ...",
       .WantInstalled = "1.0.0",
       .WantBackup = ""},
      {.Name = "package.json missing",
       .Prepare =
           [](vorn::Update& u) { fs::remove(u.New + "/Contents/Resources/app/package.json"); },
       .WantStatus = 2,
       .WantErr = "panic: open ...",
       .WantInstalled = "1.0.0",
       .WantBackup = ""},
  };
  for (const auto& c : cases) vorn::play(c);
}
