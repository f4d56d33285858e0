// Each job's scheduling state and the known sizes of the backups, in memory
// (JobStates) and in the job manager's two state files: "states.json" (job id -> JobState,
// keys ascending, two-space indentation) and "sizes.json" (job id -> bytes
// of the job's backup, keys ascending, compact).
//
// Both are replaced whole through a temporary sibling and a rename, so a
// crash while saving leaves the old file or the new one, never a torn one.
// Reading keeps whatever decodes: a damaged file, entry or member is
// skipped without a message.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "engine/state.h"

namespace vw::engine {

using StateTable = std::map<std::string, JobState>;
using SizeTable = std::map<std::string, int64_t>;

// Whether a finished run left a restore point (a mirror: a complete copy):
// it names one, or it ended ok or warn.
bool savedPoint(const RunRecord& r);

// JSON keys "last_run" (omitted when none), "last_saved" (omitted when
// none), "last_good", "last_tried", "slot_for", "attempts", "missed_for".
Json JobStateToJSON(const JobState& s);
// Fills what decodes; members of the wrong type are skipped.
JobState JobStateFromJSON(const Json& j);

std::string statesPath();
std::string sizesPath();

std::string EncodeStates(const StateTable& t);
std::string EncodeSizes(const SizeTable& t);
StateTable DecodeStates(std::string_view text);
SizeTable DecodeSizes(std::string_view text);

// Reads the files; missing or damaged ones give empty (or partial) tables.
StateTable ReadStates();
SizeTable ReadSizes();
// Writes both files (0600); the first failure is returned.
Status WriteStateFiles(const StateTable& states, const SizeTable& sizes);

// The tables in memory, read from the files when made and written whole
// after every Update.
//
// Lock: mu_ guards both tables and is held while the files are written, so
// saves never interleave. It is taken after the task table's lock (a start
// updates its job's state under that lock), never before it; nothing else
// is taken while it is held.
class JobStates {
 public:
  // Reads "states.json" and "sizes.json".
  JobStates();
  JobStates(const JobStates&) = delete;
  JobStates& operator=(const JobStates&) = delete;

  // A copy of the job's state; zero when it has none.
  JobState State(std::string_view jobID) const;
  // The known size of the job's backup; nullopt when unknown.
  std::optional<int64_t> Size(std::string_view jobID) const;
  SizeTable Sizes() const;
  // Sets the known size; written with the next Update.
  void SetSize(const std::string& jobID, int64_t bytes);

  // Runs fn on the job's state (created empty when missing) under the lock,
  // then writes both files. Failures to write are ignored: the tables in
  // memory stay right and are written again at the next Update.
  template <typename F>
  auto Update(const std::string& jobID, F&& fn) {
    std::lock_guard<std::mutex> lk(mu_);
    struct Save {
      JobStates& s;
      ~Save() { s.saveLocked(); }
    } save{*this};
    return fn(states_[jobID]);
  }

 private:
  void saveLocked();

  mutable std::mutex mu_;  // guards states_ and sizes_, and the writing of their files
  StateTable states_;
  SizeTable sizes_;
};

}  // namespace vw::engine
