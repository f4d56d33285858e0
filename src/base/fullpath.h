// Full paths: the paths the service may write to or compare as places. A
// relative path would depend on the service's working folder, and a path
// rooted without a drive ("\tmp\x", "/home/ann") lies on the system drive.
#pragma once

#include <string>
#include <string_view>

namespace vw::winpath {

// True for absolute paths ("C:\x", "\\server\share\x") and for paths rooted
// without a volume; false for relative ones ("x", "C:x").
bool IsFull(std::string_view path);

// The path cleaned, a rooted one put on systemDrive ("C:"): for comparing
// paths written either way.
std::string OnDrive(std::string_view path, std::string_view systemDrive);

}  // namespace vw::winpath
