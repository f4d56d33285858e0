// The job manager's two state files: "states.json" (job id -> JobState,
// keys ascending, two-space indentation) and "sizes.json" (job id -> bytes
// of the job's backup, keys ascending, compact).
//
// Both are replaced whole through a temporary sibling and a rename, so a
// crash while saving leaves the old file or the new one, never a torn one.
// Reading keeps whatever decodes: a damaged file, entry or member is
// skipped without a message.
#pragma once

#include <cstdint>
#include <map>
#include <string>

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

}  // namespace vw::engine
