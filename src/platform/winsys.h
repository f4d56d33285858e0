// The data folder, the program runners and the stored form of passwords.
//
// Paths are Windows path text. Environment variables are read through
// Getenv (machine.h): the process's own first, then the simulated machine's.
//
// Program runners start cmd.exe and powershell.exe by their full path in the
// system folder, never through the search path (the service runs with full
// rights, so a program planted on the path must not run in their place):
//   %SystemRoot%\System32\cmd.exe
//   %SystemRoot%\System32\WindowsPowerShell\v1.0\powershell.exe
// On Linux the system folder is backed by the machine's system-root host
// folder (machine.h), and the layer places the stand-ins there as symbolic
// links to the built tools (tools/cmd.cpp, tools/powershell.cpp): it looks for
// them in $VW_TOOLS_DIR, else beside the running program (<exe dir>/tools,
// <exe dir>/bin/tools, <exe dir>/../bin/tools). PlaceStandIn does the same for
// other stand-ins (DISM, diskpart...).
//
// Stored passwords: "" (none), "dp:" + base64 of a machine-protected blob,
// or the old "b64:" + base64 of the clear text, which is read but never
// written. Machine protection is AES-256-GCM under the machine's 32-byte key
// file (machine.h: machineKey, created with mode 0600 on first use); the blob
// is 0x01, a 12-byte nonce, the ciphertext and the 16-byte tag.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "platform/process.h"

namespace vw::platform {

// The data folder's access list: SYSTEM and Administrators, full access,
// inherited by everything inside, nothing inherited from above.
extern const char* const kDataDirSDDL;  // "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)"

// The stored-password errors.
extern const Error ErrPasswordDamaged;       // "stored password is damaged"
extern const Error ErrPasswordOtherMachine;  // "stored password cannot be read on this computer; please enter it again"

// QMB_DATA when set and not empty, else %ProgramData%\Vaultwick (ProgramData
// empty or unset: C:\ProgramData). Creates the folder (mode 0700) on every
// call; a failure to create is left to the folder's users.
std::string dataDir();
// Applies kDataDirSDDL to the data folder, protected; failures are ignored.
void secureDataDir();
// Sets the access list of sddl's DACL on path, cutting inheritance from the
// parent when isProtected. Fails on malformed SDDL (Windows error 1336 or
// 1337 with the place of the fault), on a descriptor without a DACL and on a
// path that can't be changed. On Linux: owner-only modes (0700 folders, 0600
// files, through the whole tree) and the parsed list recorded in the state
// folder's "acl.json" (see RecordedDACL).
Status setDACL(const std::string& path, const std::string& sddl, bool isProtected);

// The full path of Windows PowerShell in the system folder.
std::string powershell();
// The full path of cmd.exe in the system folder.
std::string cmdExe();
// Runs a script through PowerShell's standard input; output trimmed.
RunOutput runPS(const Context& ctx, std::string_view script);
// The exact text runPS sends to PowerShell.
std::string psInput(std::string_view script);
// Runs a command line through "cmd.exe /C " + line, unchanged; output trimmed.
RunOutput runCommand(const Context& ctx, const std::string& line);

// %SystemDrive% when exactly two characters long (upper-cased), else "C:".
std::string systemDrive();
// The computer's name.
std::string computerName();
// Trimmed, cut before the first line feed, at most 200 bytes (never inside
// a UTF-8 character), trimmed again.
std::string firstLine(std::string_view text);

Result<std::string> protect(std::string_view password);
Result<std::string> unprotect(std::string_view stored);

// Places a stand-in tool (bin/tools/<tool>) at a Windows path; no error
// when the tool is not built or a real file already stands there.
Status PlaceStandIn(const std::string& winPath, const std::string& tool);
// The folder of the built stand-in tools ("" when not found).
std::string ToolsDir();

// A parsed security descriptor in SDDL terms.
struct SddlAce {
  std::string type;        // "A", "D", ...
  std::string flags;       // "OICI"
  std::string rights;      // "FA" or "0x1301bf"
  std::string objectGuid;
  std::string inheritGuid;
  std::string sid;         // "SY" or "S-1-5-32-544"
};
struct SddlAcl {
  std::string flags;       // "P", "AI", ...
  std::vector<SddlAce> aces;
};
struct SecurityDescriptor {
  std::string owner;
  std::string group;
  std::optional<SddlAcl> dacl;
  std::optional<SddlAcl> sacl;
};
Result<SecurityDescriptor> ParseSDDL(std::string_view sddl);

// What setDACL last recorded for path on this machine (JSON: "sddl",
// "protected", "dacl" with "type", "flags", "rights", "sid" per entry);
// nullopt when nothing was recorded.
std::optional<Json> RecordedDACL(const std::string& path);

}  // namespace vw::platform
