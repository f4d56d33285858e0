// Source suggestions: folders worth backing up on this computer, offered by
// the job editor ("/api/detect").
//
// On every fixed drive, in letter order: the data folders of the accounting
// packages Tally (also the folder named by a "tally.ini"), BUSY and Marg
// ERP, found at fixed wildcard paths below the drive's root. Then, for every
// user profile in "<SystemDrive>\Users" (a folder with an "AppData"
// subfolder; Public, Default, Default User, All Users and DefaultApp*
// excluded): Desktop, Documents, Pictures and Downloads, each also under
// OneDrive, and the two Outlook data-file folders.
//
// Only existing folders are suggested, each path once (compared without
// regard to case, after cleaning), in the order found. Nothing fails:
// unreadable folders and files just give fewer suggestions. Every look goes
// through the file-system facade and the machine's drives and environment.
// The folder test is platform::IsDir.
#pragma once

#include <string>
#include <vector>

#include "base/json.h"

namespace vw::engine {

// One suggestion. JSON keys in member order; "note" left out when empty.
struct Suggestion {
  std::string Kind;  // "tally", "busy", "marg", "user" or "outlook"
  std::string Name;  // shown to the user
  std::string Path;  // cleaned
  std::string Note;  // optional hint

  Json ToJSON() const;
};

// The data folder named in a Tally "tally.ini": the value of the first line
// whose key (before the first "=", trimmed, any case) is exactly "data",
// trimmed of blanks and of double quotes at both ends; lines beginning with
// "data path" are passed over. "" when there is none or the file can't be
// read. The value is returned as written (a relative one is not resolved).
std::string tallyIniData(const std::string& file);

// The suggestions for this computer.
std::vector<Suggestion> DetectSources();

}  // namespace vw::engine
