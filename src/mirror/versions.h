// The layout of a mirror folder and its dated version folders.
//
//   <mirror>\Current               the latest copy of every file, below the
//                                  source's label
//   <mirror>\Versions\<stamp>      copies that the run started at <stamp>
//                                  replaced or found deleted, same layout
//
// A stamp is the run's local start time as "2006-01-02 150405" (date, a
// blank, hours, minutes and seconds). Only folders of "Versions" whose names
// are stamps count as versions; anything else there is never touched.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/timeval.h"

namespace vw::mirror {

inline constexpr std::string_view kCurrentDir = "Current";
inline constexpr std::string_view kVersionsDir = "Versions";

// t in local time as "YYYY-MM-DD HHMMSS".
std::string mirrorStamp(const Time& t);
// The local time a stamp names; nullopt unless name is exactly a stamp of a
// real date and time.
std::optional<Time> parseMirrorStamp(std::string_view name);

// The stamps of the version folders of a mirror, oldest first; empty when
// "Versions" is missing or cannot be read.
std::vector<std::string> listMirrorVersions(const std::string& mirrorDir);

// Deletes, with all their contents, the version folders whose stamp lies
// before now minus keepDays calendar days (local time). keepDays below 1
// keeps everything. An unreadable "Versions" folder is ignored.
void pruneMirror(const std::string& mirrorDir, int keepDays, const Clock& clock = systemClock());

}  // namespace vw::mirror
