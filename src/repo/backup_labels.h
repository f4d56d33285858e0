// Names of a job's sources inside restore points and mirror folders, and
// the Windows paths that point paths stand for in messages.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vw::repo {

struct Source;

// The label of one source folder: "\\?\" and then "\\" taken off the front,
// drive colons and path separators turned into "_", characters Windows
// forbids in names turned into "_", "_", " " and "." trimmed from both ends;
// "Source" when nothing is left. C:\ gives C, C:\Users\Ann C_Users_Ann,
// \\nas\backup nas_backup.
std::string SourceLabel(std::string_view path);

// One label per path, in order, unique without regard to case. A label
// seen before gets "_2", "_3"... by how many earlier paths had the same
// label; when that name is itself taken (the paths X, X, X_2), the next free
// number is used, so no two sources ever share a label.
std::vector<std::string> UniqueLabels(const std::vector<std::string>& paths);

// Both paths cleaned, then compared without regard to case.
bool samePath(std::string_view a, std::string_view b);

// The Windows path a point path stands for: its first segment looked up
// among the sources' labels, the rest joined to that source's Path with
// backslashes; the point path unchanged when no label matches.
std::string displayPath(const std::vector<Source>& sources, std::string_view pointPath);

// s in lower case for comparing names without regard to case: the
// browser's lowerText (browse.h), the one case rule of the repository.
std::string foldCase(std::string_view s);

}  // namespace vw::repo
