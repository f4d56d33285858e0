// A task: one backup, check, restore or recovery build as the console and
// the agent see it.
//
// The live Task values belong to the manager's task table (task_table.h),
// which changes their fields only under its lock; everyone else works on
// copies.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/timeval.h"
#include "engine/history.h"
#include "repo/types.h"

namespace vw::engine {

// Task kinds.
inline constexpr const char* kKindBackup = "backup";
inline constexpr const char* kKindVerify = "verify";
inline constexpr const char* kKindRestore = "restore";
inline constexpr const char* kKindRecovery = "recovery";

// Run statuses; a task is "running" until it ends with one of them.
inline constexpr const char* kStatusRunning = "running";
inline constexpr const char* kStatusOK = "ok";
inline constexpr const char* kStatusWarn = "warn";
inline constexpr const char* kStatusError = "error";
inline constexpr const char* kStatusMissed = "missed";
inline constexpr const char* kStatusCancelled = "cancelled";

// JSON keys in the order of the members below; "result" is left out when
// absent and "log" when empty. The cancel handle is not serialised.
struct Task {
  std::string ID;
  std::string Kind;
  std::string JobID;
  std::string JobName;
  Time Started;   // creation; for a backup, when it got its parallel slot
  Time Finished;  // zero while running
  bool Running = false;
  std::string Status;
  std::string Message;
  repo::Progress Progress;
  // backup: its RunRecord; check: the verify result; restore: the restore
  // result; recovery build: its result.
  std::optional<Json> Result;
  std::vector<LogLine> Log;

  // Cancels the task's context; may be called any number of times from any
  // thread.
  Context Ctx;

  Json ToJSON() const;
};

}  // namespace vw::engine
