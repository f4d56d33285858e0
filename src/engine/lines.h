// Line-by-line reading of the engine's JSON-lines files ("history.jsonl",
// running markers) through the file-system facade.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vw::engine {

// Calls fn for every line of the file, without its line feed, in order; a
// last line without a line feed counts too. A line longer than maxLen bytes
// is skipped whole (never held in memory) and reading goes on after it.
// Fails only when the file cannot be opened or read; lines already handed
// to fn stay handed.
Status ForEachLine(const std::string& path, size_t maxLen,
                   const std::function<void(std::string_view)>& fn);

}  // namespace vw::engine
