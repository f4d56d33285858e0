// Mirror points: each folder of a mirror shown as a restore point, so that
// the console browses, searches and restores a mirror like a versioned
// repository (Browse, Search and OriginalPath of repo/browse.h work on them).
//
// "Current" is one point, each stamped folder under "Versions" another
// (versions.h). A point is built from the folder tree on demand: one entry
// per file, its path relative to the folder with "/" (label first, as in
// repository points), size and modification time, no blobs and no folder
// entries, in walk order (names sorted within each folder, not by path).
// Copies being written (".qmbtmp"), links and whatever cannot be read are
// left out without a message. The sources are the job's, labelled by
// UniqueLabels, so that original paths can be worked out. Started is the
// folder's modification time, or for a version folder the time its stamp
// names.
//
// Built points are cached process-wide by folder for 30 seconds: a request
// within 30 seconds of the build returns the same (shared, read-only) point
// even when the folder changed, a later one builds it again. The cache holds
// at most kMirrorCacheSize points and drops stale ones whenever it stores a
// new one. Its lock is held only to look up or store, never while a point is
// built; two callers may build one point at once, the later store stays.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "repo/point.h"

namespace vw::mirror {

using MirrorPointRef = std::shared_ptr<const repo::Point>;

inline constexpr size_t kMirrorCacheSize = 8;

// The point named name ("Current" or a stamp) of the mirror in mirrorDir,
// whose job has the sources sourcePaths (in the job's order). A name that is
// neither gives "unknown restore point"; a stamp without a folder gives a
// point without entries. Thread safe.
Result<MirrorPointRef> mirrorPoint(const std::string& mirrorDir, const std::vector<std::string>& sourcePaths,
                                   const std::string& name, const Clock& clock = systemClock());

}  // namespace vw::mirror
