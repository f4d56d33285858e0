/*
 * Keeps the run history as one JSON record per line, oldest first, with a separate text log for
 * each run. A finished run is appended to the history and its log written in the same hold of one
 * mutex; readers load the whole file under that mutex and filter afterwards. Trimming rewrites the
 * history through a temporary file, then deletes the logs of dropped runs. Functions ending in
 * "Locked" expect the caller to hold the mutex, which they do not take themselves. Write failures
 * are not reported to the caller.
 */
#include "engine/history.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>
#include <set>

#include "base/text.h"
#include "base/winpath.h"
#include "engine/lines.h"
#include "platform/winsys.h"
#include "platform/fs.h"

namespace vw::engine {

namespace {

// Guards "history.jsonl" and the run logs.
std::mutex historyMu;

constexpr uint32_t kFileMode = 0600;
constexpr uint32_t kDirMode = 0700;

std::string logsDir() { return winpath::Join(platform::dataDir(), "logs"); }

// Ends a torn last line of the history (a write cut short) with a line
// feed, so that the next record starts a line of its own.
void endTornLineLocked(const std::string& path) {
  auto st = platform::fs().Stat(path);
  // An empty file has no last byte to read, and size - 1 would be no valid offset.
  if (!st || st->size == 0) return;
  auto f = platform::fs().OpenRead(path);
  if (!f) return;
  char last = 0;
  auto n = (*f)->ReadAt(&last, 1, st->size - 1);
  if (!n || *n != 1 || last == '\n') return;
  auto w = platform::fs().Create(path, platform::CreateMode::kAppend, kFileMode);
  if (!w) return;
  (void)(*w)->Write("\n");
  (void)(*w)->Close();
}

void writeRunLogLocked(std::string_view id, const std::vector<LogLine>& log) {
  // The id becomes a file name, so an id of any other form gets no log at all.
  if (!ValidRunID(id)) return;
  (void)platform::fs().MkdirAll(logsDir(), kDirMode);
  auto w = platform::fs().Create(logPath(id), platform::CreateMode::kTruncate, kFileMode);
  if (!w) return;
  std::string buf;
  for (const auto& l : log) {
    buf += FormatLogLine(l);
    // Written in pieces of about 64 KiB to bound memory on long logs; a piece ends only after a
    // complete line.
    if (buf.size() >= 64 * 1024) {
      if (!(*w)->Write(buf)) return;
      buf.clear();
    }
  }
  if (!buf.empty() && !(*w)->Write(buf)) return;
  (void)(*w)->Close();
}

// Returns the records in file order, so the oldest comes first. Lines that do not parse, or whose
// members have wrong types, are skipped; trimHistory writes back only what is returned here, so a
// trim also drops such lines.
std::vector<RunRecord> readAllLocked() {
  std::vector<RunRecord> out;
  (void)ForEachLine(historyPath(), kMaxLineBytes, [&](std::string_view line) {
    auto j = ParseJSON(line);
    if (!j) return;
    RunRecord r;
    if (RunRecord::FromJSON(*j, r)) out.push_back(std::move(r));
  });
  return out;
}

// "2025-03-14 21:05:09" in local time; the zero time when it does not parse.
Time parseLogTime(std::string_view s) {
  if (s.size() != 19) return Time();
  static constexpr std::string_view kShape = "dddd-dd-dd dd:dd:dd";
  for (size_t i = 0; i < s.size(); ++i) {
    bool digit = s[i] >= '0' && s[i] <= '9';
    // A "d" in the shape needs a digit, any other character must match exactly. After this loop
    // num can subtract '0' without checks: num(5, 2) on "2025-03-14 21:05:09" reads "03" as 3.
    if (kShape[i] == 'd' ? !digit : s[i] != kShape[i]) return Time();
  }
  auto num = [&](size_t pos, size_t len) {
    int v = 0;
    for (size_t i = pos; i < pos + len; ++i) v = v * 10 + (s[i] - '0');
    return v;
  };
  int y = num(0, 4), mo = num(5, 2), d = num(8, 2), h = num(11, 2), mi = num(14, 2),
      se = num(17, 2);
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 59) return Time();
  return Time::FromLocalCivil(y, mo, d, h, mi, se);
}

constexpr auto logLineFields = [](auto& r, auto&& f) {
  f("t", r.T);
  f("level", r.Level);
  f("msg", r.Msg);
};

// One list serves both writing and reading, so the two directions cannot drift apart. The names
// are the keys stored in the history file.
constexpr auto runFields = [](auto& r, auto&& f) {
  f("id", r.ID);
  f("job_id", r.JobID);
  f("job_name", r.JobName);
  f("kind", r.Kind);
  f("trigger", r.Trigger);
  f("started", r.Started);
  f("finished", r.Finished);
  f("status", r.Status);
  f("message", r.Message);
  f("point", r.Point, Put::kUnlessEmpty);
  f("files", r.Files);
  f("new_files", r.NewFiles);
  f("changed", r.Changed);
  f("removed", r.Removed);
  f("skipped", r.Skipped);
  f("total_size", r.TotalSize);
  f("read_bytes", r.ReadBytes);
  f("new_stored", r.NewStored);
  f("repo_size", r.RepoSize);
  f("dest", r.Dest, Put::kUnlessEmpty);
  f("dest_free", r.DestFree);
  f("snapshot", r.Snapshot);
  f("warnings", r.Warnings);
};

// Fills out only when j is an object whose members all have their types.
template <class R, class Fields>
bool readWhole(const Json& j, R& out, Fields&& fields) {
  if (!j.is_object()) return false;
  // Decoded into a local record first, so a failure leaves out untouched.
  R rec;
  LooseDecoder d(j);
  ReadFields(rec, d, fields);
  if (!d.ok()) return false;
  out = std::move(rec);
  return true;
}

}  // namespace

Json LogLine::ToJSON() const { return WriteFields(*this, logLineFields); }
bool LogLine::FromJSON(const Json& j, LogLine& out) { return readWhole(j, out, logLineFields); }

Json RunRecord::ToJSON() const { return WriteFields(*this, runFields); }
bool RunRecord::FromJSON(const Json& j, RunRecord& out) { return readWhole(j, out, runFields); }

// Exactly 12 lowercase hexadecimal digits, which leaves no room for a path separator or a dot.
bool ValidRunID(std::string_view id) {
  if (id.size() != 12) return false;
  return std::all_of(id.begin(), id.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string historyPath() { return winpath::Join(platform::dataDir(), "history.jsonl"); }

// Does not check the id; the callers in this file test ValidRunID first.
std::string logPath(std::string_view runID) {
  return winpath::Join({platform::dataDir(), "logs", std::string(runID) + ".log"});
}

// Time, level and message are separated by tabs, the form ReadRunLog takes apart again. The time
// is local and keeps whole seconds only.
std::string FormatLogLine(const LogLine& l) {
  std::string s = l.T.Local().Format("%Y-%m-%d %H:%M:%S");
  s += '\t';
  s += l.Level;
  s += '\t';
  s += l.Msg;
  s += '\n';
  return s;
}

void appendHistory(const RunRecord& rec, const std::vector<LogLine>& log) {
  std::lock_guard<std::mutex> lk(historyMu);
  const std::string path = historyPath();
  // Without this the new record would join the torn line, and readers would skip both as one
  // unparsable line.
  endTornLineLocked(path);
  auto w = platform::fs().Create(path, platform::CreateMode::kAppend, kFileMode);
  if (w) {
    (void)(*w)->Write(DumpJSON(rec.ToJSON()) + "\n");
    (void)(*w)->Close();
  }
  // Runs even when the history could not be opened, so the log may exist without its record.
  writeRunLogLocked(rec.ID, log);
}

// Newest first. An empty jobID takes every job, and n of 0 or less sets no limit; n counts
// matching records only, since the filter comes first.
std::vector<RunRecord> ReadHistory(std::string_view jobID, int n) {
  std::vector<RunRecord> all;
  {
    std::lock_guard<std::mutex> lk(historyMu);
    all = readAllLocked();
  }
  std::vector<RunRecord> out;
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    if (!jobID.empty() && it->JobID != jobID) continue;
    out.push_back(std::move(*it));
    if (n > 0 && out.size() >= static_cast<size_t>(n)) break;
  }
  return out;
}

// An invalid id, an unreadable file and an empty log all give an empty list.
std::vector<LogLine> ReadRunLog(std::string_view runID) {
  std::vector<LogLine> out;
  if (!ValidRunID(runID)) return out;
  Result<std::string> text;
  {
    std::lock_guard<std::mutex> lk(historyMu);
    text = platform::ReadWholeFile(logPath(runID));
  }
  if (!text) return out;
  std::string_view s = *text;
  while (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  if (s.empty()) return out;
  for (const auto& line : Split(s, "\n")) {
    size_t t1 = line.find('\t');
    // A line without two tabs is not a log line and is left out.
    if (t1 == std::string::npos) continue;
    size_t t2 = line.find('\t', t1 + 1);
    if (t2 == std::string::npos) continue;
    LogLine l;
    // An unreadable time becomes the zero time; the line itself is kept.
    l.T = parseLogTime(std::string_view(line).substr(0, t1));
    // For "2025-03-14 21:05:09", "info" and "Done" joined by tabs, t1 is 19 and t2 is 24, so the
    // level is the 4 characters from 20. Further tabs stay in the message.
    l.Level = line.substr(t1 + 1, t2 - t1 - 1);
    l.Msg = line.substr(t2 + 1);
    out.push_back(std::move(l));
  }
  return out;
}

void trimHistory() {
  // Read and rewrite under one hold, so that no record appended in between
  // can be lost by the rename.
  std::lock_guard<std::mutex> lk(historyMu);
  std::vector<RunRecord> all = readAllLocked();
  if (all.size() <= kHistoryKeep) return;
  // The oldest records stand first, so with 3 too many cut is 3 and records 0 to 2 go.
  const size_t cut = all.size() - kHistoryKeep;
  std::string text;
  std::set<std::string> kept;
  for (size_t i = cut; i < all.size(); ++i) {
    text += DumpJSON(all[i].ToJSON()) + "\n";
    kept.insert(all[i].ID);
  }
  const std::string path = historyPath();
  const std::string tmp = path + ".tmp";
  auto w = platform::fs().Create(tmp, platform::CreateMode::kTruncate, kFileMode);
  if (!w) return;
  // The text is synced before the rename, so the old history is replaced only by a fully written
  // one. The handle is then released before the file is renamed or removed.
  bool ok = (*w)->Write(text) && (*w)->Sync() && (*w)->Close();
  w->reset();
  // On failure the old history stays in place and no log is deleted.
  if (!ok || !platform::fs().Rename(tmp, path)) {
    (void)platform::fs().Remove(tmp);
    return;
  }
  // Only once the shorter history is in place do the dropped runs lose
  // their logs; a log still named by a kept record stays.
  for (size_t i = 0; i < cut; ++i) {
    const std::string& id = all[i].ID;
    if (ValidRunID(id) && !kept.count(id)) (void)platform::fs().Remove(logPath(id));
  }
}

}  // namespace vw::engine
