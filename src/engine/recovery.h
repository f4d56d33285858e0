// The recovery build as a task of the job manager, and the hand-off to the
// recovery-medium builder (the image library, above the engine, registers
// it at start-up).
//
// A build is a task of kind "recovery" (job id "recovery", job name
// "Recovery USB") entered in the task table's active table under
// kRecoveryKey: the test for a running build and its registration are one
// step under the task table's lock, so two requests can never both start
// one. The body runs on a thread of its own while it holds the single
// disk-task slot, so it never overlaps a disk-image capture.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "engine/manager.h"

namespace vw::engine {

inline constexpr const char* kRecoveryJobID = "recovery";
inline constexpr const char* kRecoveryJobName = "Recovery USB";
// The refusal of a second build while one is registered.
extern const Error errRecoveryRunning;  // "a recovery drive is already being made"

// The deployment kit on this computer. JSON keys: installed, winpe, root,
// adk_url.
struct ADKInfo {
  bool Installed = false;  // the kit's environment script exists
  bool WinPE = false;      // copype exists with its "amd64" folder beside it
  std::string Root;
  std::string URL;         // the kit's download page (a setting)
  Json ToJSON() const;
};

// One USB disk. JSON keys: letter, label, size, model, disk, letters, used,
// items, count, backup.
struct USBDrive {
  std::string Letter;  // its first drive letter, without colon
  std::string Label;
  int64_t Size = 0;    // the whole disk; 0 when unknown
  std::string Model;
  int Disk = 0;        // device number
  std::vector<std::string> Letters;
  int64_t Used = 0;
  std::vector<std::string> Items;  // up to 8, "E:\name"
  int Count = 0;
  std::string Backup;  // a job that keeps its backups there
  Json ToJSON() const;
};

// What a build makes. usb empty: an ISO file. disk and size pin the drive
// that was checked when the build was asked for: the builder erases the
// drive only while its letter still names that disk with that size.
struct RecoveryRequest {
  std::string usb;      // "E", or "" for an ISO file
  std::string drivers;  // folder of extra drivers, or ""
  std::string confirm;  // handed on, not examined by the builder
  int disk = -1;
  int64_t size = 0;
};

// The result of a build that ended well (the task's "result").
struct RecoveryResult {
  std::string iso;
  std::string usb;
  Json ToJSON() const;  // {"iso", "usb"}
};

using StepFn = std::function<void(const std::string& message)>;

// The recovery-medium builder.
class RecoveryMedia {
 public:
  virtual ~RecoveryMedia() = default;
  virtual ADKInfo FindADK() = 0;
  // The USB disks that may be made bootable ("backup" empty).
  virtual std::vector<USBDrive> USBDrives() = 0;
  // Where the ISO file is saved.
  virtual std::string ISOPath() = 0;
  // Builds the medium; step reports a new phase, log adds a task log line.
  // On success exactly one of the result's members is set.
  virtual Result<RecoveryResult> Build(const Context& ctx, const RecoveryRequest& req, const StepFn& step,
                                       const LogStep& log) = 0;
};

void SetRecoveryMedia(std::shared_ptr<RecoveryMedia> impl);
// nullptr when none is registered.
std::shared_ptr<RecoveryMedia> recoveryMedia();

// Registers the build task and starts its body on a thread of its own; the
// task's id at once. errRecoveryRunning while a build is registered.
Result<std::string> StartRecoveryBuild(const std::shared_ptr<Manager>& m, std::shared_ptr<RecoveryMedia> media,
                                       const RecoveryRequest& req);

}  // namespace vw::engine
