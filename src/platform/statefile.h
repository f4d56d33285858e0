// JSON files in the machine's state folder that several processes share
// (the simulated service manager, the registry, the recorders): each change
// runs under an exclusive lock on a ".lock" sibling and is written through a
// temporary file and a rename.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"
#include "base/json.h"

namespace vw::platform {

// The host path of a file in the state folder (the folder is created).
std::string StatePath(const std::string& name);

// Reads the file (an object; {} when missing or unreadable), lets change
// edit it and writes it back when change succeeds, all under the lock.
// seed fills a file that does not exist yet.
Status UpdateStateJSON(const std::string& name, const std::function<Status(Json&)>& change,
                       const std::function<Json()>& seed = nullptr);
// The file's content under the lock ({} when missing; seed as above).
Json ReadStateJSON(const std::string& name, const std::function<Json()>& seed = nullptr);
// Appends one JSON line to a state file.
void AppendStateLine(const std::string& name, const Json& line);

}  // namespace vw::platform
