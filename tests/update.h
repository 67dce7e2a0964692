// A host's world for whole-update tests: an installed version 1, an update directory
// holding the test installer, a version 2 to publish, and scenarios played through it.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "testing.h"

namespace vorn {

// running is true while pid is a live process (a zombie is not).
bool running(pid_t pid);

// Update: every launched version records itself in Launches as
// "pid name trial workdir quiet", an unset variable as "unset".
struct Update {
  TempDir Root;
  std::string Id = "00112233445566778899aabbccDDEEFF";
  std::string Apps = Root.Path + "/apps";
  std::string Installed = Apps + "/Fenly.app";
  std::string Backup = Installed + ".previous-" + Id;
  std::string UpdateDir = Root.Path + "/vorn-" + Id;
  std::string Launches = Root.Path + "/launches";
  std::string New = Root.Path + "/new/Fenly.app";  // version 2 before it is packed

  Update();
  ~Update();  // kills every version still running

  // app writes a bundle whose executable records its launch, then behaves as told
  // (unless it runs as the rollback) and stays up for a while.
  void app(const std::string& bundle, const std::string& name, const std::string& version,
           const std::string& behaviour, mode_t mode = 0755);
  // publish zips New with the system zip and signs it as version.
  void publish(const std::string& version, const std::string& platform = kPlatform);
  std::vector<std::string> launches();
  // version is the package.json text of bundle, from app.asar when it has one.
  std::string version(const std::string& bundle);
  std::vector<std::string> stages();
  // expand replaces @U with the update directory.
  std::string expand(std::string text) const;
};

struct Scenario {
  const char* Name;
  std::string NewBehaviour = "touch @U/healthy;";  // what version 2 does on trial
  mode_t NewMode = 0755;                           // of version 2's executable
  std::function<void(Update&)> Prepare = nullptr;  // changes version 2 before it is packed
  std::string Signed = "2.0.0";                    // the version the manifest signs
  std::string Platform = kPlatform;                // the platform key it signs it for
  std::function<void(Update&)> Setup = nullptr;    // changes the world before the run
  std::string Host = "touch @U/commit";            // what the host does once "ready" is there
  std::vector<std::string> Env = {};  // extra environment of the installer (@U expanded)
  bool Relative = false;              // the host runs "./vorn-install" from the update directory
  int WantStatus = 0;
  std::string WantErr = "";  // first line of standard error; only its start if it ends in "..."
  std::string WantInstalled = "2.0.0";  // version at the installed path afterwards
  std::string WantBackup = "1.0.0";     // version at the backup path, or "" for none
  std::vector<std::string> WantLaunches =
      {};  // "name trial" of every launch, " quiet=1" added when quiet; "new id" for the trial
  bool WantNothingMore = false;  // waits a moment for launches beyond those wanted
  bool WantRunning = true;       // the version launched last outlives the installer
  bool WantStageGone = true;
};

// play runs one scenario and checks everything it wants.
void play(const Scenario& c);

}  // namespace vorn
