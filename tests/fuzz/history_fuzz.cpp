// "history.jsonl" and a run log, read from the data folder.
#include "engine/history.h"
#include "harness.h"
#include "platform/winsys.h"

// Feeds the same bytes to both readers by writing them as the history file and as one run's log.
// Bytes that yield no record are no failure. The memory bound covers both reads, while each
// record's round trip comes after it.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string dataDir = vw::fuzz::workDir() + "/data";
  // Emptying data deletes logs with it, so logs is made second.
  vw::fuzz::freshDir("data");
  vw::fuzz::freshDir("data/logs");
  vw::fuzz::writeFile(dataDir + "/history.jsonl", text);
  const std::string runID = "0123456789ab";
  vw::fuzz::writeFile(dataDir + "/logs/" + runID + ".log", text);
  std::vector<vw::engine::RunRecord> records;
  {
    vw::fuzz::MemoryBound bound(vw::fuzz::boundFor(size));
    records = vw::engine::ReadHistory("", 0);
    auto lines = vw::engine::ReadRunLog(runID);
    for (const auto& l : lines) {
      FUZZ_CHECK(l.Msg.find('\n') == std::string::npos);
    }
  }
  // A 10-byte input may give at most 6 records, an empty one at most 1.
  FUZZ_CHECK(records.size() <= size / 2 + 1);
  for (const auto& r : records) {
    // A record is written back as one line and reads again the same.
    std::string once = vw::DumpJSON(r.ToJSON());
    FUZZ_CHECK(once.find('\n') == std::string::npos, once);
    auto j = vw::ParseJSON(once);
    FUZZ_CHECK(j.has_value(), once);
    vw::engine::RunRecord again;
    FUZZ_CHECK(vw::engine::RunRecord::FromJSON(*j, again), once);
    std::string twice = vw::DumpJSON(again.ToJSON());
    FUZZ_CHECK(once == twice, once + " became " + twice);
  }
  return 0;
}
