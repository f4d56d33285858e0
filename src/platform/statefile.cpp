/*
 * Keeps JSON state files that several processes read and change. Reading, updating and appending
 * turn a name into a path with StatePath, then hold a FileLock until they return, so a
 * read-change-write is one step for users of the same lock. writeJSON replaces the old file by
 * renaming a finished temporary one over it, while AppendStateLine adds to the file in place.
 */
#include "platform/statefile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/machine.h"

namespace vw::platform {

namespace {

// An exclusive lock on "<path>.lock" for the life of the object.
class FileLock {
 public:
  explicit FileLock(const std::string& path) {
    // The lock sits on a sibling because writeJSON's rename puts a new file in place of the old
    // one, and a lock on the data file would stay with the replaced one.
    fd_ = ::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ >= 0) {
      while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  ~FileLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int fd_ = -1;
};

// False means the file could not be opened, the one case in which callers use seed. Content that
// is not a JSON object gives {} and true, so it is not seeded.
bool readJSON(const std::string& path, Json& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  auto j = ParseJSON(ss.str());
  if (!j || !j->is_object()) {
    out = Json::object();
    return true;
  }
  out = std::move(*j);
  return true;
}

Status writeJSON(const std::string& path, const Json& j) {
  std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << DumpJSON(j, 2) << "\n";
    out.flush();
    if (!out) return Fail("cannot write " + path);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) return Fail("cannot write " + path);
  return Ok();
}

}  // namespace

std::string StatePath(const std::string& name) {
  std::string path = CurrentMachine()->stateDir + "/" + name;
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  return path;
}

Status UpdateStateJSON(const std::string& name, const std::function<Status(Json&)>& change,
                       const std::function<Json()>& seed) {
  const std::string path = StatePath(name);
  FileLock lock(path);
  Json j = Json::object();
  if (!readJSON(path, j) && seed) j = seed();
  // A failed change returns here, before the write, and leaves the file as it was.
  VW_TRY(change(j));
  return writeJSON(path, j);
}

Json ReadStateJSON(const std::string& name, const std::function<Json()>& seed) {
  const std::string path = StatePath(name);
  FileLock lock(path);
  Json j = Json::object();
  if (!readJSON(path, j) && seed) j = seed();
  return j;
}

void AppendStateLine(const std::string& name, const Json& line) {
  const std::string path = StatePath(name);
  FileLock lock(path);
  std::ofstream(path, std::ios::binary | std::ios::app) << DumpJSON(line) << "\n";
}

}  // namespace vw::platform
