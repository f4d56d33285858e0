// The one-time import of version 1's jobs.
//
// Version 1 kept its jobs per Windows user in
//   <system drive>\Users\<profile>\AppData\Roaming\Morvane Plovermark\jobs.json
// ({"jobs": [{"name", "sources", "dest", "schedule": {"mode", "time",
// "hours", "day"}, "keep_days", "excludes", "enabled"}]}). When the settings
// hold no job and the marker "v1-imported" is not in the data folder, each
// profile's jobs become mirror jobs (with open-file copies and compression,
// 3 retries 30 minutes apart), appended in one settings update; the marker
// is then written whether or not anything was imported, so the import is
// tried once.
//
// Only when version 1 was really installed on the computer (v1Installed) are
// the files read at all: a profile folder is something any user can fill,
// and an imported job runs with the service's rights. Profiles that are
// links (such as "All Users") and the shared "Public" and "Default" profiles
// are passed over for the same reason; a jobs file above 16 MiB is skipped.
#pragma once

#include "base/clock.h"
#include "engine/config.h"

namespace vw::engine {

inline constexpr const char* kV1Marker = "v1-imported";

// Everything is silent: unreadable files, bad JSON and invalid jobs are
// skipped.
void migrateV1(Store& store, bool v1Installed, const Clock& clock = systemClock());

// A version-1 job (one member of "jobs") as an imported mirror job, before
// validation; nullopt when the object can't be decoded.
std::optional<Job> importV1Job(const Json& v1, const Time& now);

}  // namespace vw::engine
