#include "engine/crash.h"


#include <cstdint>
#include <mutex>
#include <optional>

#include "base/clock.h"
#include "base/text.h"
#include "base/winpath.h"
#include "engine/config.h"
#include "engine/history.h"
#include "engine/jobstates.h"
#include "engine/lines.h"
#include "platform/diagnostics.h"
#include "platform/winsys.h"
#include "platform/fs.h"
#include "repo/point.h"

namespace vw::engine {

namespace {

// Guards the marker files.
std::mutex runningMu;

std::string markerPath(std::string_view taskID) {
  return winpath::Join(runningDir(), std::string(taskID) + ".jsonl");
}

void appendLine(const std::string& path, const Json& j) {
  auto w = platform::fs().Create(path, platform::CreateMode::kAppend, 0600);
  if (!w) return;
  (void)(*w)->Write(DumpJSON(j) + "\n");
  (void)(*w)->Close();
}

struct Marker {
  std::string TaskID, JobID, JobName, Kind;
  Time Started;
  std::vector<LogLine> Log;
};

// Reads one marker; nullopt when it cannot be opened.
std::optional<Marker> readMarker(const std::string& path) {
  Marker m;
  bool first = true;
  auto st = ForEachLine(path, kMaxLineBytes, [&](std::string_view line) {
    bool head = first;
    first = false;
    auto j = ParseJSON(line);
    if (!j) return;
    if (head) {
      if (!j->is_object()) return;
      LooseDecoder d(*j);
      d.Get("TaskID", m.TaskID);
      d.Get("JobID", m.JobID);
      d.Get("JobName", m.JobName);
      d.Get("Kind", m.Kind);
      d.Get("Started", m.Started);
      return;
    }
    LogLine l;
    if (LogLine::FromJSON(*j, l)) m.Log.push_back(std::move(l));
  });
  if (!st) return std::nullopt;
  return m;
}

// The restore point a backup had saved before it was cut off: the name in
// the run's line "Restore point <name> saved: ...", when its log has one.
std::string savedPointOf(const std::vector<LogLine>& log) {
  constexpr std::string_view kHead = "Restore point ";
  for (const LogLine& l : log) {
    if (l.Level != "info" || !HasPrefix(l.Msg, kHead)) continue;
    const size_t end = l.Msg.find(" saved: ", kHead.size());
    if (end == std::string::npos) continue;
    std::string name = l.Msg.substr(kHead.size(), end - kHead.size());
    if (repo::validPointName(name)) return name;
  }
  return "";
}

// Only a backup is started again by its schedule; a restore, a check or a
// recovery build waits for the user.
std::string interruptedMessage(const std::string& kind) {
  std::string m =
      "Interrupted: the Vaultwick service stopped while this was running (computer "
      "restarted, shut down or the program crashed).";
  if (kind == kKindBackup) return m + " It will run again at the next scheduled time.";
  if (kind == kKindRestore) return m + " Start the restore again to finish it.";
  if (kind == kKindVerify) return m + " Start the check again to finish it.";
  return m + " Start it again to finish it.";
}

std::string freshRunID(const Time& now) {
  if (auto id = newID()) return *id;
  // The secure random source failed: the time still gives a usable, and
  // well-formed, id for the record.
  static const char* hex = "0123456789abcdef";
  uint64_t v = static_cast<uint64_t>(now.UnixNano());
  std::string id(12, '0');
  for (int i = 11; i >= 0; --i, v >>= 4) id[static_cast<size_t>(i)] = hex[v & 0xf];
  return id;
}

}  // namespace

std::string runningDir() { return winpath::Join(platform::dataDir(), "running"); }

void runningStart(const Task& task) {
  if (!ValidRunID(task.ID)) return;
  Json head;
  head["TaskID"] = task.ID;
  head["JobID"] = task.JobID;
  head["JobName"] = task.JobName;
  head["Kind"] = task.Kind;
  head["Started"] = TimeToJSON(task.Started);
  std::lock_guard<std::mutex> lk(runningMu);
  (void)platform::fs().MkdirAll(runningDir(), 0700);
  auto w = platform::fs().Create(markerPath(task.ID), platform::CreateMode::kTruncate, 0600);
  if (!w) return;
  (void)(*w)->Write(DumpJSON(head) + "\n");
  (void)(*w)->Close();
}

void runningLog(const Task& task, const Time& t, std::string_view level, std::string_view msg) {
  if (!ValidRunID(task.ID)) return;
  LogLine l{t, std::string(level), std::string(msg)};
  std::lock_guard<std::mutex> lk(runningMu);
  const std::string path = markerPath(task.ID);
  auto st = platform::fs().Stat(path);
  if (!st || !st->isRegular) return;
  appendLine(path, l.ToJSON());
}

void runningEnd(const Task& task) {
  if (!ValidRunID(task.ID)) return;
  std::lock_guard<std::mutex> lk(runningMu);
  (void)platform::fs().Remove(markerPath(task.ID));
}

std::string crashReason(const std::vector<std::string>& lines) {
  for (const auto& raw : lines) {
    std::string l = TrimSpace(raw);
    if (!HasPrefix(l, "panic:") && !HasPrefix(l, "fatal error:")) continue;
    if (l.size() > 160) l = std::string(Utf8Cut(l, 160)) + "\xE2\x80\xA6";
    return l;
  }
  return "";
}

void startCrashCapture() {
  const std::string dir = platform::dataDir();
  const std::string crashPath = winpath::Join(dir, "crash.log");
  Clock& clock = systemClock();

  // The previous run's crash output.
  std::vector<std::string> crashLines;
  if (auto text = platform::ReadWholeFile(crashPath)) {
    std::string trimmed = TrimSpace(*text);
    if (!trimmed.empty()) {
      crashLines = Split(trimmed, "\n");
      std::string aside = winpath::Join(dir, "crash-" + clock.Now().Format("%Y%m%d-%H%M%S") + ".log");
      (void)platform::fs().Rename(crashPath, aside);
    }
  }
  const std::string reason = crashReason(crashLines);

  // Leftover markers.
  bool recorded = false;
  // Jobs whose interrupted backup had saved its point, with its start.
  std::vector<std::pair<std::string, Time>> saved;
  if (auto entries = platform::fs().ReadDir(runningDir())) {
    for (const auto& e : *entries) {
      if (e.isDir) continue;
      const std::string path = winpath::Join(runningDir(), e.name);
      std::optional<Marker> m = readMarker(path);
      if (!m) continue;
      (void)platform::fs().Remove(path);
      if (m->TaskID.empty()) continue;

      Time now = clock.Now();
      RunRecord r;
      r.ID = m->TaskID;
      r.JobID = m->JobID;
      r.JobName = m->JobName;
      r.Kind = m->Kind.empty() ? kKindBackup : m->Kind;
      r.Trigger = "interrupted";
      r.Started = m->Started;
      r.Finished = now;
      r.Status = kStatusError;
      r.DestFree = -1;
      if (r.Kind == kKindBackup) {
        r.Point = savedPointOf(m->Log);
        if (!r.Point.empty() && !r.JobID.empty()) saved.emplace_back(r.JobID, r.Started);
      }
      if (!reason.empty()) {
        r.Message = "Interrupted: the Vaultwick service crashed (" + reason +
                    "). Please send this log to Morvane Quorlina.";
      } else {
        r.Message = interruptedMessage(r.Kind);
      }
      std::vector<LogLine> log = std::move(m->Log);
      log.push_back({now, "error", r.Message});
      for (const auto& l : crashLines) log.push_back({now, "error", l});
      appendHistory(r, log);
      recorded = true;
    }
  }

  // A backup cut off after saving its point left a good one: the job's
  // last good run is its, so its slot counts as served. No manager exists
  // yet, so the state file is the only copy.
  if (!saved.empty()) {
    StateTable states = ReadStates();
    for (const auto& [job, started] : saved) {
      JobState& st = states[job];
      if (st.LastGood.Before(started)) st.LastGood = started;
    }
    (void)WriteStateFiles(states, ReadSizes());
  }

  // A crash while no task ran is the service's own record.
  if (!recorded && !crashLines.empty()) {
    Time now = clock.Now();
    RunRecord r;
    r.ID = freshRunID(now);
    r.JobName = "Vaultwick service";
    r.Kind = "service";
    r.Trigger = "crash";
    r.Started = now;
    r.Finished = now;
    r.Status = kStatusError;
    r.DestFree = -1;
    r.Message = "The Vaultwick service crashed and was restarted (" + reason +
                "). Please send this log to Morvane Quorlina.";
    std::vector<LogLine> log;
    for (const auto& l : crashLines) log.push_back({now, "error", l});
    appendHistory(r, log);
  }

  // The crash log of this run.
  (void)platform::CaptureFatalErrors(crashPath);
}

void stopCrashCapture() { platform::StopFatalErrorCapture(); }

}  // namespace vw::engine
