#include "platform/machine.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "base/text.h"
#include "base/winpath.h"
#include "platform/disks.h"

namespace vw::platform {

void dropAllShareConnections();  // pathmap.cpp

namespace {

std::string hostName() {
  // Zero-filled and offered one byte short, so the text stays terminated even when a long host
  // name is cut off.
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return "LOCALHOST";
  return buf;
}

// Works on the text alone: "/a/b.json" gives "/a", "/b.json" gives "/" and "b.json" gives ".".
std::string dirOf(const std::string& file) {
  auto pos = file.rfind('/');
  if (pos == std::string::npos) return ".";
  if (pos == 0) return "/";
  return file.substr(0, pos);
}

std::string absFrom(const std::string& base, const std::string& p) {
  // An empty path stays empty instead of turning into the base folder.
  if (p.empty() || p[0] == '/') return p;
  return base + "/" + p;
}

std::string absolute(const std::string& p) {
  if (!p.empty() && p[0] == '/') return p;
  char buf[4096];
  // Without a working folder, or with one too long for the buffer, the path stays relative as
  // given.
  if (!getcwd(buf, sizeof buf)) return p;
  return std::string(buf) + "/" + p;
}

std::string defaultStateDir() {
  // A variable that is set but empty counts as unset. The last fallback carries the user id, so
  // that users sharing /tmp get separate folders.
  if (const char* x = std::getenv("XDG_STATE_HOME"); x && *x) return std::string(x) + "/vaultwick-machine";
  if (const char* h = std::getenv("HOME"); h && *h) return std::string(h) + "/.local/state/vaultwick-machine";
  return "/tmp/vaultwick-machine-" + std::to_string(getuid());
}

// Small checked readers; each failure names the member.
struct Reader {
  // Put directly before the key in messages, so it brings its own dot: "drives[0]." and "letter"
  // give "drives[0].letter: ...".
  std::string where;

  Status str(const Json& obj, const char* key, std::string& out) const {
    auto it = obj.find(key);
    // A missing or null member leaves out untouched, here and in the readers below. The caller
    // therefore puts the default in out before the call.
    if (it == obj.end() || it->is_null()) return Ok();
    if (!it->is_string()) return Fail(where + key + ": must be text");
    out = it->get<std::string>();
    return Ok();
  }
  Status boolean(const Json& obj, const char* key, bool& out) const {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return Ok();
    if (!it->is_boolean()) return Fail(where + key + ": must be true or false");
    out = it->get<bool>();
    return Ok();
  }
  Status integer(const Json& obj, const char* key, int& out) const {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return Ok();
    if (!it->is_number_integer()) return Fail(where + key + ": must be a whole number");
    out = it->get<int>();
    return Ok();
  }
  // Bytes, "host" (nullopt) or missing (-1).
  Status size(const Json& obj, const char* key, std::optional<int64_t>& out) const {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return Ok();
    // "host" empties the optional, which differs from leaving it alone: a missing member keeps the
    // -1 set in DriveDesc.
    if (it->is_string() && it->get<std::string>() == "host") {
      out = std::nullopt;
      return Ok();
    }
    // Negative numbers are refused, so -1 keeps its single meaning of unknown and can't come from
    // a description.
    if (!it->is_number_integer() || it->get<int64_t>() < 0)
      return Fail(where + key + ": must be a number of bytes or \"host\"");
    out = it->get<int64_t>();
    return Ok();
  }
};

Status parseDrive(const Json& j, const Reader& r, const std::string& base, DriveDesc& d) {
  if (!j.is_object()) return Fail(r.where + " must be an object");
  std::string letter;
  VW_TRY(r.str(j, "letter", letter));
  // Accepts "c:" as well as "c"; both end up as 'C'. Other two-character text keeps its length and
  // fails the next test.
  if (letter.size() == 2 && letter[1] == ':') letter.resize(1);
  if (letter.size() != 1 || !std::isalpha(static_cast<unsigned char>(letter[0])))
    return Fail(r.where + "letter: must be one drive letter A to Z");
  d.letter = static_cast<char>(std::toupper(static_cast<unsigned char>(letter[0])));
  VW_TRY(r.str(j, "host", d.host));
  VW_TRY(r.str(j, "label", d.label));
  VW_TRY(r.str(j, "type", d.type));
  static const char* kTypes[] = {"removable", "fixed", "network", "cdrom", "ramdisk", "unknown"};
  bool known = false;
  for (auto* t : kTypes) known = known || d.type == t;
  if (!known) return Fail(r.where + "type: \"" + d.type + "\" is not a drive type (removable, fixed, network, cdrom, ramdisk, unknown)");
  VW_TRY(r.str(j, "fs", d.fs));
  // A JSON number is taken by value, while text is read as hexadecimal with dashes dropped: 10 is
  // ten, "10" is sixteen, and "0A1B-2C3D" is 0x0A1B2C3D.
  if (auto it = j.find("serial"); it != j.end() && !it->is_null()) {
    if (it->is_number_unsigned() && it->get<uint64_t>() <= 0xFFFFFFFFull) {
      d.serial = static_cast<uint32_t>(it->get<uint64_t>());
    } else if (it->is_string()) {
      std::string s = ReplaceAll(it->get<std::string>(), "-", "");
      char* end = nullptr;
      unsigned long long v = s.empty() || s.size() > 8 ? 0 : std::strtoull(s.c_str(), &end, 16);
      // The length tests must come before *end: for text of a wrong length strtoull was skipped
      // and end is still null. At most eight digits also means that the value fits the 32-bit
      // serial.
      if (s.empty() || s.size() > 8 || *end != '\0') return Fail(r.where + "serial: must be up to 8 hexadecimal digits");
      d.serial = static_cast<uint32_t>(v);
    } else {
      return Fail(r.where + "serial: must be hexadecimal text or a number");
    }
  }
  VW_TRY(r.size(j, "total", d.total));
  VW_TRY(r.size(j, "free", d.free));
  VW_TRY(r.boolean(j, "present", d.present));
  if (d.host.empty()) {
    // Only a CD-ROM drive or a drive without its medium may lack a host folder; its host then
    // stays empty.
    if (d.type != "cdrom" && d.present) return Fail(r.where + "host: a host folder is needed");
  } else {
    d.host = absFrom(base, d.host);
  }
  return Ok();
}

Status parseShare(const Json& j, const Reader& r, const std::string& base, ShareDesc& s) {
  if (!j.is_object()) return Fail(r.where + " must be an object");
  VW_TRY(r.str(j, "unc", s.unc));
  std::string root = winpath::ShareRoot(s.unc);
  // The text must be its own share root, so a path that goes on below the share is refused. The
  // root is what gets stored, and Share and KnowsServer rely on that form.
  if (root.empty() || !winpath::EqualFold(root, s.unc))
    return Fail(r.where + "unc: \"" + s.unc + "\" is not a share root like \\\\server\\share");
  s.unc = root;
  VW_TRY(r.str(j, "host", s.host));
  // Unlike a drive, a share needs its folder even when it is marked unreachable.
  if (s.host.empty()) return Fail(r.where + "host: a host folder is needed");
  s.host = absFrom(base, s.host);
  VW_TRY(r.str(j, "user", s.user));
  VW_TRY(r.str(j, "password", s.password));
  VW_TRY(r.boolean(j, "reachable", s.reachable));
  VW_TRY(r.integer(j, "connect_result", s.connectResult));
  return Ok();
}

}  // namespace

// Only the argument is converted, since parseDrive stores letters in upper case. The pointer leads
// into drives, so it lasts no longer than the Machine and no longer than that list stays
// unchanged.
const DriveDesc* Machine::Drive(char letter) const {
  char up = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
  for (const auto& d : drives)
    if (d.letter == up) return &d;
  return nullptr;
}

const ShareDesc* Machine::Share(const std::string& root) const {
  for (const auto& s : shares)
    if (EqualFoldAscii(s.unc, root)) return &s;
  return nullptr;
}

bool Machine::KnowsServer(const std::string& server) const {
  for (const auto& s : shares) {
    // Skips the two leading backslashes, so that "\\nas\backup" splits into "nas" and "backup" and
    // the server comes first.
    auto parts = Split(s.unc.substr(2), "\\");
    if (!parts.empty() && EqualFoldAscii(parts[0], server)) return true;
  }
  return false;
}

bool Machine::MayShadowCopy(char letter) const {
  const DriveDesc* d = Drive(letter);
  if (!d) return false;
  // A list that is present replaces the default rule entirely, so an empty one permits no drive at
  // all.
  if (shadowCopies) return std::find(shadowCopies->begin(), shadowCopies->end(), d->letter) != shadowCopies->end();
  return d->host != "/";
}

std::optional<std::string> Machine::Env(const std::string& name) const {
  // The map's own lookup is case-sensitive, hence the scan. If names differ only in case, the
  // first in byte order wins: "PATH" before "Path".
  for (const auto& [k, v] : env)
    if (EqualFoldAscii(k, name)) return v;
  return std::nullopt;
}

Machine DefaultMachine() {
  // The member file stays empty, which is how RefreshMachine recognises the built-in machine.
  Machine m;
  m.computerName = hostName();
  m.os.hasRegistry = true;
  m.os.productName = "Windows 10 Pro";
  m.os.currentBuild = "19045";
  m.os.displayVersion = "22H2";
  m.env = {{"SystemDrive", "C:"}, {"SystemRoot", "C:\\Windows"}, {"ProgramData", "C:\\ProgramData"},
           {"COMPUTERNAME", m.computerName}};
  DriveDesc c;
  c.letter = 'C';
  c.host = "/";
  c.type = "fixed";
  c.fs = "NTFS";
  c.total = std::nullopt;
  c.free = std::nullopt;
  // A stable serial per computer, so a destination on C: is found again.
  uint32_t h = 2166136261u;
  // This is the 32-bit FNV-1a hash, relying on unsigned wrap-around. The cast keeps bytes above
  // 127 from being sign-extended. Any change here gives every computer a new serial, and
  // destinations recorded under the old one would no longer match.
  for (char ch : m.computerName) h = (h ^ static_cast<unsigned char>(ch)) * 16777619u;
  c.serial = h;
  m.drives.push_back(c);
  m.stateDir = defaultStateDir();
  m.systemRootHost = m.stateDir + "/Windows";
  m.machineKey = m.stateDir + "/machine.key";
  return m;
}

Result<Machine> ParseMachine(std::string_view text, const std::string& file) {
  auto fail = [&](const std::string& why) { return Fail("machine description " + file + ": " + why); };
  auto parsed = ParseJSON(text);
  if (!parsed) return fail("not valid JSON: " + parsed.error().message());
  const Json& j = *parsed;
  if (!j.is_object()) return fail("must be a JSON object");
  std::string base = dirOf(absolute(file));
  Machine m;
  m.file = absolute(file);
  m.raw = j;
  Reader top{""};
  // Reader and the parse helpers know only the member, so this adds the file name to their errors;
  // fail does the same for faults found here.
  auto check = [&](Status st) -> Status {
    if (!st) return Fail("machine description " + file + ": " + st.error().message());
    return Ok();
  };
  m.computerName = hostName();
  VW_TRY(check(top.str(j, "computer_name", m.computerName)));

  if (auto it = j.find("os"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return fail("os: must be an object");
    Reader r{"os."};
    // The presence of an "os" object is enough, even an empty one; without it hasRegistry stays
    // false.
    m.os.hasRegistry = true;
    std::string type = "workstation";
    VW_TRY(check(r.str(*it, "product_type", type)));
    if (type == "server" || type == "domain_controller") {
      m.os.server = true;
    } else if (type != "workstation") {
      return fail("os.product_type: must be \"workstation\" or \"server\"");
    }
    VW_TRY(check(r.str(*it, "product_name", m.os.productName)));
    VW_TRY(check(r.str(*it, "current_build", m.os.currentBuild)));
    VW_TRY(check(r.str(*it, "display_version", m.os.displayVersion)));
  }

  if (auto it = j.find("environment"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return fail("environment: must be an object of texts");
    for (auto& [k, v] : it->items()) {
      if (!v.is_string()) return fail("environment." + k + ": must be text");
      m.env[k] = v.get<std::string>();
    }
  }

  if (auto it = j.find("drives"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return fail("drives: must be a list");
    for (size_t i = 0; i < it->size(); ++i) {
      DriveDesc d;
      Reader r{"drives[" + std::to_string(i) + "]."};
      VW_TRY(check(parseDrive((*it)[i], r, base, d)));
      // Compared with the drives already accepted and before this one is added, or it would find
      // itself. Letters are upper case by now, so "c" and "C:" collide.
      if (m.Drive(d.letter)) return fail("drives[" + std::to_string(i) + "]: drive " + std::string(1, d.letter) + ": is listed twice");
      m.drives.push_back(std::move(d));
    }
  }
  if (auto it = j.find("shares"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return fail("shares: must be a list");
    for (size_t i = 0; i < it->size(); ++i) {
      ShareDesc s;
      Reader r{"shares[" + std::to_string(i) + "]."};
      VW_TRY(check(parseShare((*it)[i], r, base, s)));
      if (m.Share(s.unc)) return fail("shares[" + std::to_string(i) + "]: " + s.unc + " is listed twice");
      m.shares.push_back(std::move(s));
    }
  }

  if (auto it = j.find("shadow_copies"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return fail("shadow_copies: must be a list of drive letters");
    std::vector<char> letters;
    for (size_t i = 0; i < it->size(); ++i) {
      const Json& v = (*it)[i];
      // Anything but text becomes empty and so fails the length test below.
      std::string l = v.is_string() ? v.get<std::string>() : "";
      if (l.size() == 2 && l[1] == ':') l.resize(1);
      const std::string where = "shadow_copies[" + std::to_string(i) + "]: ";
      if (l.size() != 1 || !std::isalpha(static_cast<unsigned char>(l[0])))
        return fail(where + "must be one drive letter A to Z");
      char up = static_cast<char>(std::toupper(static_cast<unsigned char>(l[0])));
      // Needs the finished drive list, so this section must stay after "drives".
      if (!m.Drive(up)) return fail(where + "drive " + std::string(1, up) + ": is not among the drives");
      letters.push_back(up);
    }
    m.shadowCopies = std::move(letters);
  }

  // For /etc/m.json the default is /etc/m.json.state, already absolute and so unchanged by
  // absFrom, while a given "st" becomes /etc/st.
  std::string state = m.file + ".state";
  VW_TRY(check(top.str(j, "state_dir", state)));
  m.stateDir = absFrom(base, state);
  // The default lies under the state folder, so stateDir must be settled first. A relative value
  // given in the description is still taken from the description's folder, not from the state
  // folder; the key path below works alike.
  std::string sysroot = m.stateDir + "/Windows";
  VW_TRY(check(top.str(j, "system_root_host", sysroot)));
  m.systemRootHost = absFrom(base, sysroot);
  std::string key = m.stateDir + "/machine.key";
  VW_TRY(check(top.str(j, "machine_key", key)));
  m.machineKey = absFrom(base, key);
  // Comes last, when the drives and the state folder are known. RefreshMachine depends on this
  // call to pick up changed state, as it parses the description anew.
  ApplyMachineState(m);
  return m;
}

Result<Machine> LoadMachine(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    return Fail("machine description " + file + ": cannot be read: " + std::string(std::strerror(errno)));
  }
  std::stringstream ss;
  // An empty file sets the fail bit on ss, not on in, so it reaches ParseMachine as empty text.
  ss << in.rdbuf();
  if (in.bad()) return Fail("machine description " + file + ": cannot be read");
  return ParseMachine(ss.str(), file);
}

namespace {
std::mutex g_machineMu;  // guards g_machine
// Null until first use and again after SetMachine(nullptr); CurrentMachine then builds a new one.
std::shared_ptr<const Machine> g_machine;
}  // namespace

std::shared_ptr<const Machine> CurrentMachine() {
  // Held through loading, so threads racing on first use wait and get the same machine. The mutex
  // isn't recursive: nothing reached from LoadMachine or DefaultMachine may call CurrentMachine,
  // or Getenv below, which falls back to it.
  std::lock_guard<std::mutex> lk(g_machineMu);
  if (g_machine) return g_machine;
  const char* file = std::getenv("VW_MACHINE");
  if (file && *file) {
    auto m = LoadMachine(file);
    if (!m) {
      std::fprintf(stderr, "vaultwick: %s\n", m.error().message().c_str());
      std::fflush(stderr);
      // Ends the process without exit handlers or static destructors. The lock is still held here,
      // so a handler asking for the machine would hang.
      std::_Exit(2);
    }
    g_machine = std::make_shared<const Machine>(std::move(*m));
  } else {
    g_machine = std::make_shared<const Machine>(DefaultMachine());
  }
  return g_machine;
}

void SetMachine(std::shared_ptr<const Machine> m) {
  {
    std::lock_guard<std::mutex> lk(g_machineMu);
    g_machine = std::move(m);
  }
  // Called after the inner block has released the lock, so that this work may itself ask for the
  // current machine.
  dropAllShareConnections();
}

void RefreshMachine() {
  // A copy, because the pointer returned by CurrentMachine is gone after this statement and
  // another thread may replace the machine.
  const std::string file = CurrentMachine()->file;
  std::shared_ptr<const Machine> fresh;
  if (file.empty()) {
    fresh = std::make_shared<const Machine>(DefaultMachine());
  } else if (auto m = LoadMachine(file)) {
    fresh = std::make_shared<const Machine>(std::move(*m));
  } else {
    return;
  }
  // The lock is taken only for the swap; while the description was being read, other threads went
  // on with the old machine.
  std::lock_guard<std::mutex> lk(g_machineMu);
  g_machine = std::move(fresh);
}

std::optional<std::string> Getenv(const std::string& name) {
  // The process environment is matched by exact case and wins even with an empty value; only the
  // fallback ignores case. With no SystemDrive in the process, "systemdrive" gives "C:" on the
  // built-in machine.
  if (const char* v = std::getenv(name.c_str())) return std::string(v);
  return CurrentMachine()->Env(name);
}

}  // namespace vw::platform
