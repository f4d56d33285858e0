/*
 * Answers questions about disks, drive letters and registry values from the machine description,
 * and saves new drive mappings for later reads. ApplyMachineState lays the state folder's
 * disks.json and mapped.json over a freshly read Machine. The queries then take CurrentMachine()
 * and look at its drives or at the raw "disks" list. AddConnectionAs closes the circle: it writes
 * mapped.json but leaves the loaded machine alone, so a new letter shows up only after the machine
 * is read again.
 */
#include "platform/disks.h"

#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "base/json.h"
#include "base/text.h"
#include "base/winpath.h"
#include "platform/drives.h"
#include "platform/machine.h"
#include "platform/shell.h"

namespace vw::platform {

namespace {

constexpr int kErrAlreadyAssigned = 85;
constexpr int kErrBadNetName = 67;
constexpr int kErrBadDevice = 1200;

// A file that is missing, does not parse or holds something other than an object gives nullopt, so
// callers treat damaged state like no state.
std::optional<Json> readStateJSON(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  auto j = ParseJSON(ss.str());
  if (!j || !j->is_object()) return std::nullopt;
  return *j;
}

std::string text(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

// Text and fractional numbers count as absent and give 0: a "size" written as "500" reads as 0,
// and PhysicalDisks then leaves that disk out.
int64_t integer(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}

// The result may refer into m.raw, so callers keep their machine pointer in a variable for as long
// as they walk the list.
const Json& disksOf(const Machine& m) { return ListOrEmpty(m.raw, "disks"); }

}  // namespace

// The order matters. Letters in "gone" are removed before partitions are added, because a
// partition whose letter is still taken is skipped: with "gone": ["E"] and a new partition
// lettered E, the old E leaves first and the new one takes its place. Mapped shares come last, so
// a disk partition wins over a mapping with the same letter.
void ApplyMachineState(Machine& m) {
  if (auto state = readStateJSON(m.stateDir + "/disks.json")) {
    const Json& disks = ListOrEmpty(*state, "disks");
    m.raw["disks"] = disks;
    for (const auto& g : ListOrEmpty(*state, "gone")) {
      if (!g.is_string() || g.get<std::string>().size() != 1) continue;
      char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(g.get<std::string>()[0])));
      m.drives.erase(std::remove_if(m.drives.begin(), m.drives.end(),
                                    [&](const DriveDesc& d) { return d.letter == letter; }),
                     m.drives.end());
    }
    for (const auto& disk : disks) {
      for (const auto& p : ListOrEmpty(disk, "partitions")) {
        std::string letter = text(p, "letter"), host = text(p, "host");
        // A partition without a host folder has nothing to back its files, so it stays in the disk
        // list but gets no drive.
        if (letter.size() != 1 || host.empty() || m.Drive(letter[0])) continue;
        DriveDesc d;
        d.letter = static_cast<char>(std::toupper(static_cast<unsigned char>(letter[0])));
        d.host = host;
        d.label = text(p, "label");
        const bool removable = disk.contains("removable") && disk["removable"].is_boolean() && disk["removable"].get<bool>();
        d.type = removable ? "removable" : "fixed";
        d.fs = ToUpperAscii(text(p, "fs"));
        // With both total and free filled in, diskSpace answers from these figures and does not
        // measure the host folder.
        d.total = integer(p, "size");
        // What diskpart formats is an empty volume.
        d.free = d.total;
        m.drives.push_back(std::move(d));
      }
    }
  }
  if (auto mapped = readStateJSON(m.stateDir + "/mapped.json")) {
    for (const auto& [letter, unc] : mapped->items()) {
      if (letter.size() != 1 || !unc.is_string() || m.Drive(letter[0])) continue;
      // A mapping to an unknown or unreachable share is passed over but stays in mapped.json, so
      // the drive comes back on a later read once the share is reachable.
      const ShareDesc* s = m.Share(unc.get<std::string>());
      if (!s || !s->reachable) continue;
      DriveDesc d;
      d.letter = static_cast<char>(std::toupper(static_cast<unsigned char>(letter[0])));
      d.host = s->host;
      d.type = "network";
      d.fs = "NTFS";
      m.drives.push_back(std::move(d));
    }
  }
}

std::vector<PhysicalDisk> PhysicalDisks() {
  auto m = CurrentMachine();
  std::vector<PhysicalDisk> out;
  for (const auto& d : disksOf(*m)) {
    if (!d.is_object()) continue;
    PhysicalDisk pd;
    pd.number = static_cast<int>(integer(d, "number"));
    pd.size = integer(d, "size");
    // Absent values read as 0, so a disk without a number passes as disk 0, while one without a
    // size is dropped.
    if (pd.number < 0 || pd.number > 31 || pd.size <= 0) continue;
    pd.vendor = text(d, "vendor");
    pd.product = text(d, "product");
    if (pd.vendor.empty() && pd.product.empty()) pd.product = text(d, "model");
    pd.busType = static_cast<int>(integer(d, "bus"));
    pd.removable = d.contains("removable") && d["removable"].is_boolean() && d["removable"].get<bool>();
    out.push_back(std::move(pd));
  }
  std::sort(out.begin(), out.end(), [](const PhysicalDisk& a, const PhysicalDisk& b) { return a.number < b.number; });
  return out;
}

Result<std::vector<int>> VolumeDiskNumbers(char letter) {
  auto m = CurrentMachine();
  const DriveDesc* drive = m->Drive(letter);
  const std::string root = std::string(1, letter) + ":";
  if (!drive || !drive->present) return Fail("the volume " + root + " cannot be opened");
  if (drive->type == "network") return Fail("the volume " + root + " is not on a disk of this computer");
  std::vector<int> out;
  for (const auto& d : disksOf(*m)) {
    for (const auto& p : ListOrEmpty(d, "partitions")) {
      // The break lets a disk count once however many of its partitions match, while the outer
      // loop goes on, so a volume spread over disks 0 and 2 gives both numbers, in the order of
      // the description.
      if (EqualFoldAscii(TrimSpace(text(p, "letter")), std::string(1, drive->letter))) {
        out.push_back(static_cast<int>(integer(d, "number")));
        break;
      }
    }
  }
  if (out.empty()) return Fail("the disks of volume " + root + " cannot be read");
  return out;
}

uint32_t LogicalDrives() {
  uint32_t mask = 0;
  for (const auto& d : CurrentMachine()->drives) {
    // Drives A, C and D give 1 + 4 + 8 = 13. A drive that is not present still occupies its letter
    // and is counted.
    if (d.letter >= 'A' && d.letter <= 'Z') mask |= 1u << (d.letter - 'A');
  }
  return mask;
}

std::optional<uint32_t> RegistryDword(const std::string& key, const std::string& name) {
  if (auto v = RegGetValue(key, name)) {
    // Values are cut to 32 bits, so a stored -1 comes back as 4294967295. A value that is no
    // integer falls through to the firmware check below.
    if (v->is_number_unsigned()) return static_cast<uint32_t>(v->get<uint64_t>());
    if (v->is_number_integer()) return static_cast<uint32_t>(v->get<int64_t>());
  }
  if (EqualFoldAscii(key, "SYSTEM\\CurrentControlSet\\Control") && EqualFoldAscii(name, "PEFirmwareType")) {
    std::string fw = text(CurrentMachine()->raw, "firmware");
    if (EqualFoldAscii(fw, "UEFI")) return 2u;
    if (EqualFoldAscii(fw, "BIOS")) return 1u;
  }
  return std::nullopt;
}

int AddConnectionAs(const std::string& localName, const std::string& remote, const std::string& user,
                    const std::string& password, bool withCredentials) {
  if (localName.size() != 2 || localName[1] != ':' || !std::isalpha(static_cast<unsigned char>(localName[0])))
    return kErrBadDevice;
  const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(localName[0])));
  auto m = CurrentMachine();
  if (m->Drive(letter)) return kErrAlreadyAssigned;
  std::string root = winpath::ShareRoot(remote);
  // The path must be the share itself: \\nas\images is accepted, while a folder below it differs
  // from its share root and gives 67.
  if (root.empty() || !winpath::EqualFold(root, winpath::Clean(remote))) return kErrBadNetName;
  // Nothing is written until the connection is accepted, so a refused attempt leaves mapped.json
  // as it was.
  int rc = addConnection(root, user, password, withCredentials);
  if (rc != 0) return rc;
  const std::string file = m->stateDir + "/mapped.json";
  Json mapped = readStateJSON(file).value_or(Json::object());
  mapped[std::string(1, letter)] = m->Share(root) ? m->Share(root)->unc : root;
  std::string dir = m->stateDir;
  // Creates the state folder with its parents: /var/lib/vw makes /var, /var/lib, then /var/lib/vw.
  // Starting at 1 skips the leading slash, and failures are ignored because most parents usually
  // exist already.
  for (size_t i = 1; i <= dir.size(); ++i) {
    if (i == dir.size() || dir[i] == '/') (void)::mkdir(dir.substr(0, i).c_str(), 0755);
  }
  std::ofstream(file, std::ios::binary | std::ios::trunc) << DumpJSON(mapped, 2);
  return 0;
}

void ReloadMachine() { SetMachine(nullptr); }

bool SetConsoleEcho(bool on) {
  struct termios t;
  if (!::isatty(STDIN_FILENO) || ::tcgetattr(STDIN_FILENO, &t) != 0) return false;
  // Only the echo bit changes in the settings just read, so line editing and the rest stay as they
  // were.
  if (on) t.c_lflag |= ECHO;
  else t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  return ::tcsetattr(STDIN_FILENO, TCSANOW, &t) == 0;
}

}  // namespace vw::platform
