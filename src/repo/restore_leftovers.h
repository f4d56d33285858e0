// Temporary files of restores ("<name>.<12 hex>.qmbrestore" beside the file
// being restored) that an interrupted restore left behind.
//
// A restore that is cut off by a power cut or a crash leaves its temporary
// files where it was writing; they are never the user's files. The next
// restore that writes into such a folder removes them before its first file
// there. Temporaries that a restore of this process is writing at that
// moment are registered here first and never taken for leftovers.
//
// All operations are thread safe.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>

namespace vw::repo {

// Whether a file name has the form of a restore's temporary file: any name,
// a dot, 12 lower-case hexadecimal characters and ".qmbrestore".
bool isRestoreTempName(std::string_view name);

// Registers a temporary file before it is created, and forgets it once it
// was renamed into place or removed.
void registerRestoreTemp(const std::string& path);
void unregisterRestoreTemp(const std::string& path);

// Removes the leftover temporary files of folder dir once per restore:
// every file whose name has the temporary form and that no restore of this
// process is writing. A folder that cannot be listed (one the restore is
// about to create) holds none. Failures are ignored.
class LeftoverSweep {
 public:
  void Folder(const std::string& dir);

 private:
  std::mutex mu_;  // guards swept_
  std::unordered_set<std::string> swept_;  // lower-cased folder paths
};

}  // namespace vw::repo
