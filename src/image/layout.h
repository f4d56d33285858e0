// The disk layout of the computer (through PowerShell) and the file system
// of a destination.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "image/chain.h"

namespace vw::image {

// The PowerShell query that prints the system disk's layout as one
// compressed JSON object (the keys of DiskLayout and PartInfo).
extern const std::string_view kLayoutScript;
// The longest layout output decoded.
inline constexpr size_t kMaxLayoutBytes = 1u << 20;

// The file system holding a destination path as Windows names it ("NTFS",
// "FAT32", "exFAT"...); "network" for a path that begins with two
// backslashes (asking no volume); "" when the volume can't be queried.
std::string fsTypeOf(const std::string& path);

// The layout from PowerShell's output: the JSON object from the first "{"
// to the end. Without a "{" the failure is runErr when the run failed, else
// the first line of the output. A run that failed but printed an object is
// decoded all the same. NUL characters and blanks around each partition's
// letter are removed.
Result<DiskLayout> parseLayout(std::string_view output, const std::optional<Error>& runErr);

// The layout of the disk that holds the system drive, read within 180
// seconds.
Result<DiskLayout> captureLayout(const Context& ctx);

}  // namespace vw::image
