/*
 * Reads the running processes from /proc, kills one by signal, and keeps deletions for the next
 * start in the simulated registry. ListProcesses takes the pids from the folder names and asks
 * imageOf for each one's file. DeleteAtRestart and PendingRestartDeletes share one registry value,
 * which the first extends by a pair of strings per path and the second reads back in that order.
 */
#include "platform/proctable.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/text.h"
#include "platform/fs.h"
#include "platform/pathmap.h"
#include "platform/shell.h"

namespace vw::platform {

namespace {

const char* const kSessionManagerKey = "SYSTEM\\CurrentControlSet\\Control\\Session Manager";
const char* const kPendingValue = "PendingFileRenameOperations";

// readlink adds no terminating NUL, so the length comes from n. Linux appends " (deleted)" to the
// link once the file is gone, and the suffix must go before the path is mapped. An unreadable link
// gives "".
std::string imageOf(int64_t pid) {
  char buf[4096];
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return "";
  std::string host(buf, static_cast<size_t>(n));
  const std::string deleted = " (deleted)";
  if (host.size() > deleted.size() && host.compare(host.size() - deleted.size(), deleted.size(), deleted) == 0) {
    host.resize(host.size() - deleted.size());
  }
  return WindowsPath(host);
}

}  // namespace

std::vector<ProcessEntry> ListProcesses() {
  std::vector<ProcessEntry> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  const int64_t self = ::getpid();
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    const long long pid = std::strtoll(e->d_name, &end, 10);
    // Only names that are wholly a positive number are processes: "1234" passes, "self" does not.
    if (end == e->d_name || *end != '\0' || pid <= 0 || pid == self) continue;
    out.push_back({pid, imageOf(pid)});
  }
  ::closedir(d);
  return out;
}

Status TerminateProcess(int64_t pid, uint32_t /*exitCode*/) {
  if (pid <= 0) return Fail(WinErr(87));
  if (::kill(static_cast<pid_t>(pid), SIGKILL) != 0) return Fail(WinErr(errno == ESRCH ? 87 : kErrAccessDenied));
  return Ok();
}

Status EnableDebugPrivilege() {
  if (!IsElevated()) return Fail(WinErr(1300));
  return Ok();
}

Status DeleteAtRestart(const std::string& path) {
  if (!IsElevated()) return Fail(WinErr(kErrAccessDenied));
  return RegUpdate([&](Json& reg) -> Status {
    Json* key = nullptr;
    for (auto& [k, v] : reg.items()) {
      if (EqualFoldAscii(k, kSessionManagerKey) && v.is_object()) key = &v;
    }
    if (!key) key = &(reg[kSessionManagerKey] = Json::object());
    Json& ops = (*key)[kPendingValue];
    if (!ops.is_array()) ops = Json::array();
    ops.push_back("\\??\\" + path);
    ops.push_back("");
    return Ok();
  });
}

std::vector<std::string> PendingRestartDeletes() {
  std::vector<std::string> out;
  auto ops = RegGetValue(kSessionManagerKey, kPendingValue);
  if (!ops || !ops->is_array()) return out;
  // A lone last entry is ignored, and a pair with a non-empty target is a rename, not a deletion.
  for (size_t i = 0; i + 1 < ops->size(); i += 2) {
    const Json& from = (*ops)[i];
    const Json& to = (*ops)[i + 1];
    if (!from.is_string() || !to.is_string() || !to.get<std::string>().empty()) continue;
    std::string p = from.get<std::string>();
    if (HasPrefix(p, "\\??\\")) p = p.substr(4);
    out.push_back(p);
  }
  return out;
}

}  // namespace vw::platform
