/*
 * Answers questions about elevation, file owners and the registry from the simulated machine's
 * description and the state folder, and starts programs as real host processes. Elevation travels
 * by environment: the two runas calls build their process through elevatedProc, whose
 * VW_ELEVATED=1 is what IsElevated looks for first. The registry functions share one JSON file,
 * seeded by seedRegistry; readers take a copy of it, while changes go through UpdateStateJSON.
 * Keys are stored flat under their full path, so parents and children are found by comparing
 * prefixes.
 */
#include "platform/shell.h"

#include <set>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "base/text.h"
#include "base/winpath.h"
#include "platform/fs.h"
#include "platform/machine.h"
#include "platform/pathmap.h"
#include "platform/process.h"
#include "platform/scm.h"
#include "platform/statefile.h"

namespace vw::platform {

namespace {

// When the member is missing or is no object, callers get an empty object, so their lookups find
// nothing and the defaults apply: not elevated, prompt accepted.
const Json& elevationDesc() {
  static const Json empty = Json::object();
  auto m = CurrentMachine();
  const Json* e = FindMember(m->raw, "elevation");
  return e && e->is_object() ? *e : empty;
}

// An unset variable becomes the empty text, because a std::string must not be built from a null
// pointer.
std::string envFlag(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

bool IsLocalSystem() { return IsServiceProcess(); }

// The environment and the service check come before the description, so a program started through
// the prompt is elevated even where the description says false. A value that is not a boolean
// counts as false.
bool IsElevated() {
  if (envFlag("VW_ELEVATED") == "1" || IsLocalSystem()) return true;
  const Json* v = FindMember(elevationDesc(), "elevated");
  return v && v->is_boolean() && v->get<bool>();
}

// The simulated elevation prompt: declined, or the program to start
// elevated.
static Result<ProcessSpec> elevatedProc(const std::string& program, const std::string& argText) {
  // Only the exact text "decline" refuses; a missing member or any other value lets the start go
  // ahead.
  const Json* p = FindMember(elevationDesc(), "prompt");
  if (p && p->is_string() && p->get<std::string>() == "decline") return Fail(WinErr(kErrCancelled));
  ProcessSpec proc;
  proc.program = program;
  // The arguments stay one text here, whereas StartProgram hands over a list in args.
  proc.cmdLine = argText;
  proc.env = {"VW_ELEVATED=1"};
  return proc;
}

Status ShellRunAs(const std::string& program, const std::string& argText, bool /*hidden*/) {
  VW_ASSIGN(ProcessSpec proc, elevatedProc(program, argText));
  VW_TRY(StartDetached(proc, StatePath("elevated.out")));
  return Ok();
}

Result<uint32_t> ShellRunAsWait(const std::string& program, const std::string& argText, bool /*hidden*/,
                                std::chrono::milliseconds limit) {
  VW_ASSIGN(ProcessSpec proc, elevatedProc(program, argText));
  Context ctx = Context().WithTimeout(limit);
  RunOutput out = RunProcess(ctx, proc);
  // The order matters: an exit code wins even if the limit passed meanwhile. A negative code means
  // there is none, and then an expired context gives 259, while anything else is a failed start,
  // with a general message if RunProcess left no error.
  if (out.exitCode >= 0) return static_cast<uint32_t>(out.exitCode);
  if (ctx.Err()) return kStillActive;
  return Fail(out.err.value_or(Error::New("start " + program + ": the program did not run")));
}

Status StartProgram(const std::string& program, const std::vector<std::string>& args, bool /*hidden*/) {
  ProcessSpec proc;
  proc.program = program;
  proc.args = args;
  VW_TRY(StartDetached(proc));
  return Ok();
}

// Nothing is shown and nobody has to press a button: the call returns once the text is printed and
// the record appended.
void MessageBox(const std::string& text, const std::string& caption, BoxIcon icon) {
  std::printf("%s\n", text.c_str());
  // Output to a pipe or file is buffered; without the flush a reader would see the text only
  // later.
  std::fflush(stdout);
  Json line = {{"caption", caption},
               {"text", text},
               {"icon", icon == BoxIcon::kError ? "error" : "information"},
               {"topmost", true}};
  AppendStateLine("messagebox.jsonl", line);
}

// The description is consulted before the path is mapped to the host, so it can name an owner for
// a file that does not exist there. Both sides are cleaned before the comparison.
Result<std::string> FileOwner(const std::string& path) {
  const Json* owners = FindMember(CurrentMachine()->raw, "file_owners");
  if (owners && owners->is_object()) {
    const std::string want = winpath::Clean(path);
    for (const auto& [k, v] : owners->items()) {
      if (v.is_string() && EqualFoldAscii(winpath::Clean(k), want)) return v.get<std::string>();
    }
  }
  VW_ASSIGN(std::string host, HostPath(path));
  struct stat st;
  // lstat looks at a symbolic link itself, not at its target. Whatever the reason it fails, the
  // caller sees file not found.
  if (::lstat(host.c_str(), &st) != 0) return Fail(Error::Path("GetSecurityInfo", path, WinErr(kErrFileNotFound)));
  if (st.st_uid == 0) return std::string(kSidAdministrators);
  return "S-1-5-21-1000-1000-1000-" + std::to_string(st.st_uid);
}

Result<std::string> ExecutablePath() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  // readlink writes no terminating zero, so the string below is built from the returned count.
  if (n <= 0) return Fail("the program's own path cannot be read");
  std::string host(buf, static_cast<size_t>(n));
  std::string win = WindowsPath(host);
  if (win.empty()) return Fail("the program " + host + " lies on no drive of this computer");
  return win;
}

namespace {

const char* const kRegistryFile = "registry.json";

Json seedRegistry() {
  const Json* r = FindMember(CurrentMachine()->raw, "registry");
  return r && r->is_object() ? *r : Json::object();
}

// The form in which keys are compared: cleaned and in lower case, so "Software\Vendor" and
// "SOFTWARE\vendor" are the same key. It serves for matching only; stored keys keep their
// spelling.
std::string keyName(const std::string& key) { return ToLowerAscii(winpath::Clean(key)); }

}  // namespace

// Only a key stored itself counts. One that exists merely as the parent of stored keys gives
// false, although RegSubkeys lists its children.
bool RegKeyExists(const std::string& key) {
  Json reg = ReadStateJSON(kRegistryFile, seedRegistry);
  const std::string want = keyName(key);
  for (const auto& [k, v] : reg.items()) {
    if (keyName(k) == want) return true;
  }
  return false;
}

Status RegDeleteKey(const std::string& key) {
  const std::string want = keyName(key);
  return UpdateStateJSON(
      kRegistryFile,
      [&](Json& reg) -> Status {
        // The matching key is only remembered during the scan: a subkey may still follow it, and
        // erasing inside the loop would invalidate the iterator.
        std::string found;
        for (const auto& [k, v] : reg.items()) {
          const std::string name = keyName(k);
          // The added backslash keeps siblings apart: "software\ab" begins with "software\a" but
          // is no subkey of it.
          if (HasPrefix(name, want + "\\")) return Fail(WinErr(kErrAccessDenied));
          if (name == want) found = k;
        }
        if (found.empty()) return Fail(WinErr(kErrFileNotFound));
        reg.erase(found);
        return Ok();
      },
      seedRegistry);
}

Status RegSetValue(const std::string& key, const std::string& name, const Json& value) {
  const std::string want = keyName(key);
  return UpdateStateJSON(
      kRegistryFile,
      [&](Json& reg) -> Status {
        // An existing key is matched without regard to case and keeps its stored spelling and
        // other values; only when none matches is a new key added in the caller's spelling.
        for (auto& [k, v] : reg.items()) {
          if (keyName(k) == want) {
            v[name] = value;
            return Ok();
          }
        }
        reg[winpath::Clean(key)] = Json{{name, value}};
        return Ok();
      },
      seedRegistry);
}

std::optional<Json> RegGetValue(const std::string& key, const std::string& name) {
  Json reg = ReadStateJSON(kRegistryFile, seedRegistry);
  const std::string want = keyName(key);
  for (const auto& [k, v] : reg.items()) {
    if (keyName(k) != want || !v.is_object()) continue;
    if (const Json* value = FindMember(v, name)) return *value;
  }
  return std::nullopt;
}

// With key "Software", a stored "Software\Vendor\App" leaves "Vendor\App", cut to "Vendor". A
// later "software\vendor\Other" gives "vendor", which the lower-case set already holds, so the
// first spelling stands.
std::vector<std::string> RegSubkeys(const std::string& key) {
  Json reg = ReadStateJSON(kRegistryFile, seedRegistry);
  const std::string want = keyName(key) + "\\";
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& [k, v] : reg.items()) {
    const std::string clean = winpath::Clean(k);
    if (!HasPrefix(ToLowerAscii(clean), want)) continue;
    // Lowering ASCII letters does not change the length, so the size of want also fits the text in
    // its original case.
    std::string child = clean.substr(want.size());
    child = child.substr(0, child.find('\\'));
    if (!child.empty() && seen.insert(ToLowerAscii(child)).second) out.push_back(child);
  }
  return out;
}

std::vector<std::string> RegValueNames(const std::string& key) {
  Json reg = ReadStateJSON(kRegistryFile, seedRegistry);
  const std::string want = keyName(key);
  std::vector<std::string> out;
  for (const auto& [k, v] : reg.items()) {
    if (keyName(k) != want || !v.is_object()) continue;
    for (const auto& [name, value] : v.items()) out.push_back(name);
  }
  return out;
}

Status RegUpdate(const std::function<Status(Json&)>& change) {
  return UpdateStateJSON(kRegistryFile, change, seedRegistry);
}

}  // namespace vw::platform
