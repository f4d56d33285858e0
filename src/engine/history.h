// Run history and run logs.
//
// Every finished backup, check and restore, every report that could not be
// sent and every crash of the service leaves one RunRecord as one compact
// JSON line in "history.jsonl" in the data folder (oldest first), and the log
// lines of its task in "logs\<run id>.log" (tab-separated text lines).
//
// Contract:
//  - Every file failure is silent: a run that cannot be recorded still ends
//    normally, a history or run log that cannot be read reads as empty.
//  - One process-wide lock serialises appends, reads and the trim. It is
//    never taken while the task table's or the job states' lock is held,
//    and nothing else is locked under it.
//  - Lines of "history.jsonl" are read up to 1 MiB; a longer line is skipped
//    on its own, the records after it are kept. A torn last line (a write
//    cut short by a crash) is ended before the next record is appended, so it
//    never swallows that record.
//  - Run ids name files, so only ids of the system's own form (12 lower-case
//    hexadecimal characters) get or give a run log.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/timeval.h"

namespace vw::engine {

// One line of a task's log. JSON keys "t", "level", "msg".
struct LogLine {
  Time T;             // local time of the line
  std::string Level;  // "info", "warn" or "error"
  std::string Msg;

  Json ToJSON() const;
  // False when the value is not an object or a member has the wrong type.
  static bool FromJSON(const Json& j, LogLine& out);
};

// One finished run. JSON keys in the order of the members below; "point"
// and "dest" are left out when empty.
struct RunRecord {
  std::string ID;       // the run's id, equal to its task's id; names its run log
  std::string JobID;    // the job, or empty
  std::string JobName;  // the job's name at the time of the run
  std::string Kind;     // "backup", "verify", "restore", "email" or "service"
  std::string Trigger;  // "schedule", "retry", "manual", "central", "interrupted", "crash"
  Time Started;
  Time Finished;
  std::string Status;   // "ok", "warn", "error", "missed" or "cancelled"
  std::string Message;  // the run's one-line result
  std::string Point;    // restore point made or used, or the image version
  int64_t Files = 0;
  int64_t NewFiles = 0;
  int64_t Changed = 0;
  int64_t Removed = 0;
  int64_t Skipped = 0;
  int64_t TotalSize = 0;
  int64_t ReadBytes = 0;
  int64_t NewStored = 0;
  int64_t RepoSize = 0;
  std::string Dest;
  int64_t DestFree = -1;  // -1 when unknown
  bool Snapshot = false;
  int Warnings = 0;

  Json ToJSON() const;
  // False when the value is not an object or a member has the wrong type
  // (member names match without regard to case; unknown members are
  // ignored).
  static bool FromJSON(const Json& j, RunRecord& out);
};

// Records kept by the trim at start-up.
inline constexpr size_t kHistoryKeep = 3000;
// Longest line of "history.jsonl" (and of a running marker) that is read.
inline constexpr size_t kMaxLineBytes = 1 << 20;

// True for ids of the system's own form: 12 lower-case hexadecimal
// characters. Only such ids become file names.
bool ValidRunID(std::string_view id);

// The data folder joined with "history.jsonl".
std::string historyPath();
// The data folder, "logs", and the id followed by ".log".
std::string logPath(std::string_view runID);

// Records a finished run: the record as one line of "history.jsonl" and the
// log lines as its run log (written even when the list is empty).
void appendHistory(const RunRecord& rec, const std::vector<LogLine>& log);

// Newest first; only the job's records when jobID is not empty (exact
// comparison); at most n records when n is above 0.
std::vector<RunRecord> ReadHistory(std::string_view jobID, int n);

// The run log of a run; empty when the id is not a run id or the file
// cannot be read.
std::vector<LogLine> ReadRunLog(std::string_view runID);

// Cuts the history back to the newest kHistoryKeep records (rewritten
// through a ".tmp" sibling and a rename) and deletes the run logs of the
// records dropped. Called once at start-up.
void trimHistory();

// One run-log line: local time "YYYY-MM-DD HH:MM:SS", tab, level, tab,
// message, line feed.
std::string FormatLogLine(const LogLine& l);

}  // namespace vw::engine
