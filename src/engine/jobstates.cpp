/*
 * Converts per-job scheduling state and backup sizes to JSON text and back, and holds both tables
 * behind one mutex. The constructor loads the two files; from then on the tables in memory lead,
 * and each Update rewrites the files from them. One field list drives both the writing and the
 * reading of a state, so the two directions keep the same keys. Decoding drops what does not fit
 * and keeps the rest.
 */
#include "engine/jobstates.h"

#include <memory>

#include "base/winpath.h"
#include "engine/history.h"
#include "engine/task.h"
#include "platform/winsys.h"
#include "platform/fs.h"

namespace vw::engine {

// A failed run still counts when it names a point: status "error" with a point gives true,
// "missed" without one gives false.
bool savedPoint(const RunRecord& r) {
  return !r.Point.empty() || r.Status == kStatusOK || r.Status == kStatusWarn;
}

namespace {

// "last_run" and "last_saved" are read by JobStateFromJSON itself.
constexpr auto stateFields = [](auto& r, auto&& f) {
  f("last_run", r.LastRun, Put::kUnlessEmpty);
  f("last_saved", r.LastSaved, Put::kUnlessEmpty);
  f("last_good", r.LastGood);
  f("last_tried", r.LastTried);
  f("slot_for", r.SlotFor);
  f("attempts", r.Attempts);
  f("missed_for", r.MissedFor);
};

}  // namespace

Json JobStateToJSON(const JobState& s) { return WriteFields(s, stateFields); }

JobState JobStateFromJSON(const Json& j) {
  JobState s;
  if (!j.is_object()) return s;
  LooseDecoder d(j);
  ReadFields(s, d, stateFields);
  auto record = [&](const char* key) -> std::shared_ptr<const RunRecord> {
    const Json* raw = d.Raw(key);
    RunRecord r;
    // Decoding goes into a local record, so one that fails halfway leaves a null pointer and not a
    // half-filled run.
    if (!raw || !raw->is_object() || !RunRecord::FromJSON(*raw, r)) return nullptr;
    return std::make_shared<const RunRecord>(std::move(r));
  };
  s.LastRun = record("last_run");
  s.LastSaved = record("last_saved");
  return s;
}

std::string statesPath() { return winpath::Join(platform::dataDir(), "states.json"); }
std::string sizesPath() { return winpath::Join(platform::dataDir(), "sizes.json"); }

std::string EncodeStates(const StateTable& t) {
  Json j = Json::object();
  for (const auto& [id, s] : t) j[id] = JobStateToJSON(s);  // std::map: ascending keys
  return DumpJSON(j, 2);
}

std::string EncodeSizes(const SizeTable& t) {
  Json j = Json::object();
  for (const auto& [id, n] : t) j[id] = n;
  return DumpJSON(j);
}

StateTable DecodeStates(std::string_view text) {
  StateTable t;
  auto j = ParseJSON(text);
  if (!j || !j->is_object()) return t;
  for (auto it = j->begin(); it != j->end(); ++it) {
    if (!it.value().is_object()) continue;
    t[it.key()] = JobStateFromJSON(it.value());
  }
  return t;
}

SizeTable DecodeSizes(std::string_view text) {
  SizeTable t;
  auto j = ParseJSON(text);
  if (!j || !j->is_object()) return t;
  for (auto it = j->begin(); it != j->end(); ++it) {
    // Only JSON integers count: 1024 is kept, while 1024.0 or a quoted "1024" is dropped and that
    // job's size stays unknown.
    if (it.value().is_number_integer()) t[it.key()] = it.value().get<int64_t>();
  }
  return t;
}

StateTable ReadStates() {
  auto text = platform::ReadWholeFile(statesPath());
  return text ? DecodeStates(*text) : StateTable{};
}

SizeTable ReadSizes() {
  auto text = platform::ReadWholeFile(sizesPath());
  return text ? DecodeSizes(*text) : SizeTable{};
}

Status WriteStateFiles(const StateTable& states, const SizeTable& sizes) {
  // Both writes are tried before either result is looked at, so a failure on the states does not
  // keep the sizes from being saved.
  Status a = platform::WriteFileAtomic(statesPath(), EncodeStates(states), 0600);
  Status b = platform::WriteFileAtomic(sizesPath(), EncodeSizes(sizes), 0600);
  if (!a) return a;
  return b;
}

JobStates::JobStates() : states_(ReadStates()), sizes_(ReadSizes()) {}

JobState JobStates::State(std::string_view jobID) const {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = states_.find(std::string(jobID));
  return it == states_.end() ? JobState{} : it->second;
}

std::optional<int64_t> JobStates::Size(std::string_view jobID) const {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = sizes_.find(std::string(jobID));
  if (it == sizes_.end()) return std::nullopt;
  return it->second;
}

SizeTable JobStates::Sizes() const {
  std::lock_guard<std::mutex> lk(mu_);
  return sizes_;
}

void JobStates::SetSize(const std::string& jobID, int64_t bytes) {
  std::lock_guard<std::mutex> lk(mu_);
  sizes_[jobID] = bytes;
}

// Needs mu_ held. Update calls it from a destructor made after the lock guard, so it runs even
// when fn throws, and before the lock is released.
void JobStates::saveLocked() { (void)WriteStateFiles(states_, sizes_); }

}  // namespace vw::engine
