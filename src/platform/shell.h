// The token's elevation, the shell's "runas" verb, message boxes, programs
// started without waiting, the owner of a file, and the registry keys the
// program removes.
//
// On Linux these answer from the machine (machine.h):
//   "elevation": {"elevated": false, "prompt": "accept" | "decline"}
// A process is elevated when the description says so, when it was started
// through ShellRunAs (VW_ELEVATED=1 in its environment) or when the service
// manager started it. ShellRunAs asks the simulated prompt: "decline" gives
// 1223, "accept" (the default) starts the program with VW_ELEVATED=1.
// Every message box is printed on standard output (its text and a line
// feed) and appended to the state folder's "messagebox.jsonl" with its
// caption, text, icon ("error" or "information") and whether it stays on top.
// File owners come from the description's "file_owners" (Windows path to an
// SID, matched without regard to case), else from the host: the files of
// root are the administrators' ("S-1-5-32-544"), those of another host user
// the user "S-1-5-21-1000-1000-1000-<uid>". The registry is "registry.json"
// in the state folder (key path to an object of values), first filled from
// the description's "registry" member.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace vw::platform {

inline constexpr int kErrCancelled = 1223;

inline constexpr const char* kSidSystem = "S-1-5-18";
inline constexpr const char* kSidAdministrators = "S-1-5-32-544";

// Whether this process's token is elevated.
bool IsElevated();
// Whether this process runs as the local system account (as services do).
bool IsLocalSystem();

// The shell's execute with the "runas" verb: starts program (a Windows path)
// with the argument text, elevated, without waiting; hidden hides its window.
Status ShellRunAs(const std::string& program, const std::string& argText, bool hidden);

// The same, waiting for the program at most `limit`: its exit code, or 259
// (the system's still-active code) when it still ran then; the stand-in then
// ends it, so that nothing of the setup outlives it unseen. A declined
// prompt or a failed start is the error.
inline constexpr uint32_t kStillActive = 259;
Result<uint32_t> ShellRunAsWait(const std::string& program, const std::string& argText, bool hidden,
                                std::chrono::milliseconds limit);

// Starts program (a Windows path, never searched on a path) with the
// arguments, without waiting for it; hidden: no window, no console.
Status StartProgram(const std::string& program, const std::vector<std::string>& args, bool hidden);

enum class BoxIcon { kInformation, kError };
// A message box without owner window, an OK button, on top; waits until it
// is closed.
void MessageBox(const std::string& text, const std::string& caption, BoxIcon icon);

// The owner of a file or folder as an SID ("S-1-5-18").
Result<std::string> FileOwner(const std::string& path);

// The program's own full path as a Windows path.
Result<std::string> ExecutablePath();

// Registry keys of the local machine ("Software\...", without the hive).
bool RegKeyExists(const std::string& key);
// Deletes a key that has no subkeys (else 5); a missing key is 2.
Status RegDeleteKey(const std::string& key);
// Creates the key when needed and sets one value (tests and stand-ins).
Status RegSetValue(const std::string& key, const std::string& name, const Json& value);
// One value of a key; nullopt when the key or the value is missing.
std::optional<Json> RegGetValue(const std::string& key, const std::string& name);
// The names of the direct subkeys of a key, each once, in the order stored;
// a key that is only a parent of stored keys counts. Other hives than the
// local machine are stored under their full name ("HKEY_USERS\S-1-5-21-...").
std::vector<std::string> RegSubkeys(const std::string& key);
// The value names of a key; empty when the key is missing.
std::vector<std::string> RegValueNames(const std::string& key);
// Edits the whole registry (key path to an object of values) under its
// lock; for the reg stand-in.
Status RegUpdate(const std::function<Status(Json&)>& change);

}  // namespace vw::platform
