/*
 * Checks the run history on real files in the fixture's data folder. appendHistory adds a record
 * as a JSON line to history.jsonl and writes its log under logs/, named after the record's ID;
 * ReadHistory and ReadRunLog read both back, and trimHistory cuts the history to kHistoryKeep
 * records. The tests also seed and inspect these files directly, so they pin the stored form as
 * well as the results. A FaultFS, where installed, has to be taken out again before the local
 * object dies.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "engine/history.h"
#include "engine_data_fixture.h"
#include "platform/faultfs.h"
#include "platform/fs.h"

namespace vw::engine {
namespace {

using testing::DataDirFixture;

// Twelve lower-case hex digits, padded with zeros: idFor(21) gives 000000000015. The form matters,
// because ReadRunLog refuses ids in upper case or with thirteen digits.
std::string idFor(int i) {
  char buf[16];
  std::snprintf(buf, sizeof(buf), "%012x", i);
  return buf;
}

// Record i starts i seconds after a fixed moment and ends 60.5 seconds after its start, one hour
// east of UTC. The same arguments give the same JSON text, which the tests compare.
RunRecord rec(int i, const std::string& job = "job1") {
  RunRecord r;
  r.ID = idFor(i);
  r.JobID = job;
  r.JobName = "Job " + std::to_string(i);
  r.Kind = "backup";
  r.Trigger = "schedule";
  r.Started = Time::FromUnix(1700000000 + i, 0, 3600);
  r.Finished = Time::FromUnix(1700000060 + i, 500000000, 3600);
  r.Status = "ok";
  r.Message = "Done.";
  r.Files = i;
  return r;
}

std::vector<std::string> ids(const std::vector<RunRecord>& rs) {
  std::vector<std::string> out;
  for (const auto& r : rs) out.push_back(r.ID);
  return out;
}

TEST(RunRecordJSON, KeyOrderOmissionsAndRoundTrip) {
  RunRecord r = rec(7);
  // Point and Dest are unset here and have to be left out, while zero counts and false stay. The
  // start is 1700000007 shown at +01:00, and the half second of the end loses its trailing zeros.
  EXPECT_EQ(DumpJSON(r.ToJSON()),
            R"({"id":"000000000007","job_id":"job1","job_name":"Job 7","kind":"backup",)"
            R"("trigger":"schedule","started":"2023-11-14T23:13:27+01:00",)"
            R"("finished":"2023-11-14T23:14:27.5+01:00","status":"ok","message":"Done.",)"
            R"("files":7,"new_files":0,"changed":0,"removed":0,"skipped":0,"total_size":0,)"
            R"("read_bytes":0,"new_stored":0,"repo_size":0,"dest_free":-1,"snapshot":false,"warnings":0})");

  r.Point = "2024-01-02_030405";
  r.Dest = "D:\\Backups";
  r.TotalSize = int64_t{5} << 40;
  r.Snapshot = true;
  Json j = r.ToJSON();
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // Once set, the two optional members take fixed places: point after the nine members id to
  // message, dest between repo_size and dest_free.
  EXPECT_EQ(keys[9], "point");
  EXPECT_EQ(keys[19], "dest");

  RunRecord back;
  ASSERT_TRUE(RunRecord::FromJSON(*ParseJSON(DumpJSON(j)), back));
  EXPECT_EQ(DumpJSON(back.ToJSON()), DumpJSON(j));
  // A member of the wrong type makes the line undecodable.
  j["files"] = "many";
  EXPECT_FALSE(RunRecord::FromJSON(j, back));
}

class HistoryTest : public DataDirFixture {};

TEST_F(HistoryTest, ReadOrderFilterAndLimit) {
  // Odd numbers go to job1 and even ones to job10, which a prefix match would confuse; that leaves
  // ten records for job1.
  for (int i = 1; i <= 20; ++i) appendHistory(rec(i, i % 2 ? "job1" : "job10"), {});
  appendHistory(rec(21, "JOB1"), {});

  auto all = ReadHistory("", 0);
  ASSERT_EQ(all.size(), 21u);
  EXPECT_EQ(all.front().ID, idFor(21));
  EXPECT_EQ(all.back().ID, idFor(1));

  EXPECT_EQ(ids(ReadHistory("", 5)),
            (std::vector<std::string>{idFor(21), idFor(20), idFor(19), idFor(18), idFor(17)}));
  // Exact job comparison: neither "job10" nor "JOB1" is "job1".
  auto job1 = ReadHistory("job1", 0);
  ASSERT_EQ(job1.size(), 10u);
  for (const auto& r : job1) EXPECT_EQ(r.JobID, "job1");
  // The limit counts matching records, not lines read: the newest two lines, 21 and 20, belong to
  // other jobs.
  EXPECT_EQ(ids(ReadHistory("job1", 2)), (std::vector<std::string>{idFor(19), idFor(17)}));
  EXPECT_EQ(ReadHistory("job1", 50).size(), 10u);
  EXPECT_TRUE(ReadHistory("nope", 0).empty());
  // One compact line per record, ended by a line feed, mode 0600.
  EXPECT_EQ(Split(Read("history.jsonl"), "\n").size(), 22u);
  EXPECT_EQ(Mode("history.jsonl"), 0600u);
}

TEST_F(HistoryTest, DamagedLinesAreSkippedNotContagious) {
  const std::string good1 = DumpJSON(rec(1).ToJSON());
  const std::string good2 = DumpJSON(rec(2).ToJSON());
  // Well-formed JSON, unlike the first case below, so a parse error is not what drops this line.
  const std::string huge = "{\"id\":\"" + std::string(3 << 19, 'x') + "\"}";  // 1.5 MiB
  struct Case {
    const char* name;
    std::string content;  // the history before one more record is appended
    std::vector<std::string> want;  // newest first, after the append of record 9
  };
  // Two cases end without a line feed. Record 9 must still begin a line of its own there; glued to
  // the torn rest it would be lost with it.
  const Case cases[] = {
      {"not json", good1 + "\nthis is not json\n" + good2 + "\n", {idFor(9), idFor(2), idFor(1)}},
      {"line over 1 MiB", good1 + "\n" + huge + "\n" + good2 + "\n", {idFor(9), idFor(2), idFor(1)}},
      {"long last line without end", good1 + "\n" + huge, {idFor(9), idFor(1)}},
      {"torn last line", good1 + "\n" + good2.substr(0, good2.size() / 2), {idFor(9), idFor(1)}},
      {"wrong member type", good1 + "\n{\"id\":5}\n", {idFor(9), idFor(1)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Write("history.jsonl", c.content);
    appendHistory(rec(9), {});
    EXPECT_EQ(ids(ReadHistory("", 0)), c.want);
  }
}

TEST_F(HistoryTest, TrimKeepsNewestAndDropsTheirLogs) {
  // 3001 records with a line of 2 MiB among them: the long line is dropped,
  // nothing after it is lost, and the oldest two records go.
  std::string text;
  // Numbers 1 to 3002 with a limit of 3000: records 1 and 2 have to go, and 3 becomes the oldest.
  // The overlong line has records to keep on both sides.
  for (int i = 1; i <= 3002; ++i) {
    text += DumpJSON(rec(i).ToJSON()) + "\n";
    if (i == 1500) text += std::string(2 << 20, 'z') + "\n";
  }
  Write("history.jsonl", text);
  for (int i : {1, 2, 3, 3002}) Write("logs/" + idFor(i) + ".log", "x\tinfo\ty\n");

  trimHistory();
  auto all = ReadHistory("", 0);
  ASSERT_EQ(all.size(), kHistoryKeep);
  EXPECT_EQ(all.front().ID, idFor(3002));
  EXPECT_EQ(all.back().ID, idFor(3));
  // Oldest first in the file, records 3..3002 in their order.
  auto lines = Split(Read("history.jsonl"), "\n");
  ASSERT_EQ(lines.size(), kHistoryKeep + 1);
  EXPECT_EQ(lines.front(), DumpJSON(rec(3).ToJSON()));
  EXPECT_EQ(lines[kHistoryKeep - 1], DumpJSON(rec(3002).ToJSON()));
  EXPECT_FALSE(Has("logs/" + idFor(1) + ".log"));
  EXPECT_FALSE(Has("logs/" + idFor(2) + ".log"));
  EXPECT_TRUE(Has("logs/" + idFor(3) + ".log"));
  EXPECT_TRUE(Has("logs/" + idFor(3002) + ".log"));
  EXPECT_FALSE(Has("history.jsonl.tmp"));
  EXPECT_EQ(Mode("history.jsonl"), 0600u);

  // Exactly 3000 records: left untouched (also a stray line stays).
  const std::string before = Read("history.jsonl") + "junk\n";
  // With the added line the file has 3001 lines but 3000 records, so a trim that went by lines
  // would rewrite it.
  Write("history.jsonl", before);
  trimHistory();
  EXPECT_EQ(Read("history.jsonl"), before);
}

TEST_F(HistoryTest, TrimThatCannotRenameChangesNothing) {
  std::string text;
  for (int i = 1; i <= 3001; ++i) text += DumpJSON(rec(i).ToJSON()) + "\n";
  Write("history.jsonl", text);
  Write("logs/" + idFor(1) + ".log", "");
  platform::FaultFS ffs;
  ffs.Fail("rename", "history.jsonl", platform::kErrAccessDenied);
  platform::SetFileSystemForTest(&ffs);
  trimHistory();
  platform::SetFileSystemForTest(nullptr);
  EXPECT_EQ(Read("history.jsonl"), text);
  // The log of record 1 may go only once the shorter history is in place; otherwise the history
  // would still list a run whose log is gone.
  EXPECT_TRUE(Has("logs/" + idFor(1) + ".log"));
  EXPECT_FALSE(Has("history.jsonl.tmp"));
}

TEST_F(HistoryTest, RunLogFormatAndReadBack) {
  Time t = Time::FromUnix(1741986309, 250000000, 0);  // 2025-03-14 21:05:09 UTC (TZ=UTC)
  std::vector<LogLine> log = {
      {t, "info", "Backup started"},
      {t, "warn", "two\ttabs\there"},
      {t, "error", "first line\nsecond line\nthird\twith\ttabs"},
  };
  RunRecord r = rec(3);
  appendHistory(r, log);
  // Messages are written as they are, without escaping tabs or line feeds, so a message of three
  // lines takes three lines in the file. The time is cut to whole seconds.
  EXPECT_EQ(Read("logs/" + idFor(3) + ".log"),
            "2025-03-14 21:05:09\tinfo\tBackup started\n"
            "2025-03-14 21:05:09\twarn\ttwo\ttabs\there\n"
            "2025-03-14 21:05:09\terror\tfirst line\nsecond line\nthird\twith\ttabs\n");
  EXPECT_EQ(Mode("logs/" + idFor(3) + ".log"), 0600u);
  EXPECT_EQ(Mode("logs"), 0700u);

  auto back = ReadRunLog(idFor(3));
  // Five lines in the file but four entries: "second line" holds no tab and is skipped.
  ASSERT_EQ(back.size(), 4u);
  EXPECT_TRUE(back[0].T.Equal(Time::FromUnix(1741986309)));
  EXPECT_EQ(back[0].Msg, "Backup started");
  EXPECT_EQ(back[1].Level, "warn");
  EXPECT_EQ(back[1].Msg, "two\ttabs\there");
  EXPECT_EQ(back[2].Msg, "first line");
  // A continuation line is read only when it happens to hold two tabs.
  EXPECT_TRUE(back[3].T.IsZero());
  EXPECT_EQ(back[3].Level, "with");
  EXPECT_EQ(back[3].Msg, "tabs");

  // No log lines: still an empty run log.
  appendHistory(rec(4), {});
  EXPECT_TRUE(Has("logs/" + idFor(4) + ".log"));
  EXPECT_EQ(Read("logs/" + idFor(4) + ".log"), "");
  EXPECT_TRUE(ReadRunLog(idFor(4)).empty());
}

TEST_F(HistoryTest, RunIdsThatAreNotIdsReachNoFile) {
  // Both planted files hold a well-formed log line, so an empty result means that the id was
  // refused and not that nothing could be parsed.
  Write("secret.log", "2025-03-14 21:05:09\tinfo\tsecret\n");
  Write("logs/ABCDEF012345.log", "2025-03-14 21:05:09\tinfo\tupper\n");
  for (const char* id : {"../secret", "..\\secret", "..", "ABCDEF012345", "", "0123456789abc"}) {
    SCOPED_TRACE(id);
    EXPECT_TRUE(ReadRunLog(id).empty());
  }
  // A record whose id is no run id is kept in the history, without a log.
  RunRecord r = rec(5);
  // From logs/ this would lead to evil.log above the data folder, hence the check one level up as
  // well.
  r.ID = "../../evil";
  appendHistory(r, {{Time::NowLocal(), "info", "x"}});
  EXPECT_EQ(ReadHistory("", 0).size(), 1u);
  EXPECT_FALSE(Has("evil.log"));
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/../evil.log"));
}

TEST_F(HistoryTest, FileFailuresAreSilent) {
  platform::FaultFS ffs;
  ffs.Fail("open", "history.jsonl", platform::kErrSharingViolation);
  platform::SetFileSystemForTest(&ffs);
  appendHistory(rec(1), {{Time::NowLocal(), "info", "kept"}});
  EXPECT_TRUE(ReadHistory("", 0).empty());
  platform::SetFileSystemForTest(nullptr);
  // The run log was still written.
  EXPECT_EQ(ReadRunLog(idFor(1)).size(), 1u);
  // With the fault gone the history is still empty: the record was dropped, not kept for a later
  // try.
  EXPECT_TRUE(ReadHistory("", 0).empty());
}

}  // namespace
}  // namespace vw::engine
