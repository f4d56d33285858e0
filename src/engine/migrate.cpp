/*
 * Imports jobs from the jobs.json files found in the user profiles into a store that has no jobs
 * yet. migrateV1 converts each entry with importV1Job, gives it a new id, validates it and adds
 * the survivors in one store update; then it writes a marker file that makes later calls return at
 * once. The small readers throw on a member of the wrong type, and importV1Job catches that, so
 * one bad entry costs only itself.
 */
#include "engine/migrate.h"

#include <algorithm>

#include "base/text.h"
#include "base/winpath.h"
#include "platform/fs.h"
#include "platform/winsys.h"

namespace vw::engine {

namespace {

// 16 MiB, that is 16,777,216 bytes.
constexpr int64_t kMaxJobsFile = 16 << 20;
const char* const kJobsPath[] = {"AppData", "Roaming", "Morvane Plovermark", "jobs.json"};

// A member of an object; nullptr when missing or null. A member of the
// wrong type makes the whole job undecodable (throws).
const Json* member(const Json& o, const char* name, Json::value_t want) {
  auto it = o.find(name);
  if (it == o.end() || it->is_null()) return nullptr;
  // The parser stores non-negative integers as unsigned, so comparing types alone would refuse 7
  // and accept -7; the second test takes both.
  bool ok = it->type() == want || (want == Json::value_t::number_integer && it->is_number_integer());
  if (!ok) throw std::invalid_argument(name);
  return &*it;
}

std::string text(const Json& o, const char* name) {
  const Json* v = member(o, name, Json::value_t::string);
  return v ? v->get<std::string>() : "";
}

int64_t number(const Json& o, const char* name) {
  const Json* v = member(o, name, Json::value_t::number_integer);
  return v ? v->get<int64_t>() : 0;
}

std::vector<std::string> texts(const Json& o, const char* name) {
  std::vector<std::string> out;
  const Json* v = member(o, name, Json::value_t::array);
  if (!v) return out;
  for (const auto& e : *v) {
    // A null element becomes an empty string, whereas any other non-string element makes the whole
    // job undecodable.
    if (e.is_null()) {
      out.emplace_back();
      continue;
    }
    if (!e.is_string()) throw std::invalid_argument(name);
    out.push_back(e.get<std::string>());
  }
  return out;
}

// The time in RFC 3339 without fractional seconds.
std::string wholeSeconds(const Time& t) {
  std::string s = t.RFC3339();
  auto dot = s.find('.');
  if (dot == std::string::npos) return s;
  auto end = dot + 1;
  while (end < s.size() && s[end] >= '0' && s[end] <= '9') ++end;
  // Cuts the dot and its digits but keeps the zone: "10:00:00.123+02:00" becomes "10:00:00+02:00".
  return s.erase(dot, end - dot);
}

// The profile folders under <system drive>\Users that may hold a jobs file.
std::vector<std::string> profiles() {
  std::vector<std::string> out;
  const std::string users = platform::systemDrive() + "\\Users";
  auto entries = platform::fs().ReadDir(users);
  if (!entries) return out;
  for (const auto& e : *entries) {
    // Links are passed over, so a profile reachable under a second name is not read twice through
    // it.
    if (!e.isDir || e.isLink) continue;
    const std::string n = ToLowerAscii(e.name);
    if (n == "public" || n == "default" || n == "default user" || n == "all users") continue;
    out.push_back(winpath::Join(users, e.name));
  }
  return out;
}

std::optional<Json> readJobsFile(const std::string& path) {
  auto fi = platform::fs().Stat(path);
  // The size is checked before reading, so that an oversized file is not loaded, and again on the
  // data, as the file may have grown in between.
  if (!fi || !fi->isRegular || fi->size > kMaxJobsFile) return std::nullopt;
  auto data = platform::ReadWholeFile(path);
  if (!data || static_cast<int64_t>(data->size()) > kMaxJobsFile) return std::nullopt;
  auto j = ParseFirstJSON(*data);
  if (!j || !j->is_object()) return std::nullopt;
  return *j;
}

}  // namespace

std::optional<Job> importV1Job(const Json& v1, const Time& now) {
  if (!v1.is_object()) return std::nullopt;
  try {
    Job j;
    j.Name = text(v1, "name");
    j.Type = JobType::Mirror;
    j.Sources = texts(v1, "sources");
    j.Excludes = texts(v1, "excludes");
    j.Dest = text(v1, "dest");
    // Clamped before the cast so that a large value keeps its sign: 3000000000 becomes 2147483647.
    // A missing member gives 0.
    j.KeepDays = static_cast<int>(std::clamp<int64_t>(number(v1, "keep_days"), INT32_MIN, INT32_MAX));
    const Json* en = member(v1, "enabled", Json::value_t::boolean);
    // A missing or null "enabled" leaves the job disabled.
    j.Enabled = en && en->get<bool>();
    j.RepoSub = FolderName(j.Name);
    j.UseVSS = true;
    j.Compress = true;
    j.Retries = 3;
    j.RetryMin = 30;
    j.Created = now;
    // Stays in place when the schedule is missing or its mode is none of the three below; the job
    // is still imported.
    j.Sched.Mode = "manual";
    if (const Json* s = member(v1, "schedule", Json::value_t::object)) {
      const std::string mode = text(*s, "mode");
      const std::string at = text(*s, "time");
      if (mode == "daily") {
        j.Sched.Mode = "daily";
        j.Sched.TimeOfDay = at;
      } else if (mode == "hours") {
        j.Sched.Mode = "hourly";
        // Held to 1 through 12: a missing or zero interval becomes 1, and 24 becomes 12.
        j.Sched.Every = static_cast<int>(std::clamp<int64_t>(number(*s, "hours"), 1, 12));
        j.Sched.From = "00:00";
        j.Sched.To = "23:59";
      } else if (mode == "weekly") {
        j.Sched.Mode = "daily";
        j.Sched.TimeOfDay = at;
        // A weekly schedule becomes a daily one limited to a single day. The day number is carried
        // over as it is, and a missing one gives 0.
        j.Sched.Days = {static_cast<int>(std::clamp<int64_t>(number(*s, "day"), INT32_MIN, INT32_MAX))};
      }
    }
    return j;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void migrateV1(Store& store, bool v1Installed, const Clock& clock) {
  const std::string marker = winpath::Join(platform::dataDir(), kV1Marker);
  if (!store.Get().Jobs.empty() || platform::Exists(marker)) return;
  const Time now = clock.Now();

  std::vector<Job> found;
  // Without the earlier installation no profile is searched, yet the marker is still written, so a
  // later call with true imports nothing.
  if (v1Installed) {
    for (const auto& profile : profiles()) {
      std::vector<std::string> parts = {profile};
      parts.insert(parts.end(), std::begin(kJobsPath), std::end(kJobsPath));
      auto file = readJobsFile(winpath::Join(parts));
      if (!file) continue;
      auto it = file->find("jobs");
      if (it == file->end() || !it->is_array()) continue;
      for (const auto& v1 : *it) {
        auto job = importV1Job(v1, now);
        if (!job) continue;
        auto id = newID();
        if (!id) continue;
        job->ID = *id;
        if (!job->Validate()) continue;
        found.push_back(std::move(*job));
      }
    }
  }
  if (!found.empty()) {
    (void)store.Update([&](Settings& s) -> Status {
      for (auto& j : found) s.Jobs.push_back(j);
      return Ok();
    });
  }
  (void)platform::WriteWholeFile(marker, wholeSeconds(now), 0600);
}

}  // namespace vw::engine
