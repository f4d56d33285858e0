// FriendlyErr: the short, lower-case cause that users see after a colon in
// backup and restore messages ("Skipped C:\x: access denied").
//
// Five groups of operating-system wordings (file in use, access denied, drive
// full, network lost, not found) are recognised case-insensitively anywhere
// in the error's whole text, path included, first group first. When none
// matches, a file-path error gives its inner text without the operation and
// the path (the surrounding message already names the path); any other
// error comes back unchanged. Pure, without state, safe from any thread.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"

namespace vw::repo {

std::string FriendlyErr(const Error& err);
// No error gives the empty text.
std::string FriendlyErr(const std::optional<Error>& err);

// FriendlyErr for writing restored files: a full disk there is the
// restore target's, never the backup drive's ("the target drive is full").
std::string FriendlyRestoreErr(const Error& err);

}  // namespace vw::repo
