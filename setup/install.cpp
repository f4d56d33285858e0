/*
 * Puts the carried program on the computer and takes it off again, with the registry's uninstall
 * key as the record that links the two. checkFolder guards the target before install touches the
 * disk; install then stops the old copy, protects the folder, swaps the program in through
 * replaceFile and adds shortcuts, registration and service. uninstallFiles goes through the
 * program's own service removal first, while its file still exists, and deletes files last. Steps
 * that are merely convenient, such as shortcuts and firewall rules, don't stop either run when
 * they fail.
 */
#include "setup/install.h"

#include <cstdio>

#include "base/text.h"
#include "base/winpath.h"
#include "platform/fs.h"
#include "platform/machine.h"
#include "platform/pathmap.h"
#include "platform/shell.h"
#include "platform/winsys.h"

namespace vw::setup {

using namespace platform;

// The OICI flags hand each entry down to files and subfolders, so programs written after the list
// is set are covered too.
const char* const kInstallDirSDDL = "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)";

namespace {

std::string env(const std::string& name) { return Getenv(name).value_or(""); }

std::string programFiles() {
  std::string pf = env("ProgramFiles");
  return pf.empty() ? "C:\\Program Files" : pf;
}

// The programs folders, whose access list already keeps users out.
std::vector<std::string> programsFolders() {
  // A 32-bit process can see the x86 folder under ProgramFiles, with the 64-bit one in
  // ProgramW6432, so all three names are gathered. Duplicates do no harm, because callers only
  // compare against the list.
  std::vector<std::string> out = {programFiles()};
  for (const char* name : {"ProgramFiles(x86)", "ProgramW6432"}) {
    if (std::string v = env(name); !v.empty()) out.push_back(v);
  }
  return out;
}

std::string regText(const Settings& s, const char* name) {
  // A missing value and one that isn't text both read as "", so callers need only test for empty.
  auto v = RegGetValue(uninstallKey(s), name);
  return v && v->is_string() ? v->get<std::string>() : "";
}

// The last n bytes of text, never starting inside a UTF-8 character.
std::string tail(const std::string& text, size_t n) {
  if (text.size() <= n) return text;
  // Bytes of the form 10xxxxxx continue a character, so the start moves forward past them and the
  // result can be shorter than n. With n = 2, "aéb" (4 bytes) would start at the second byte of
  // "é"; it moves on one and gives "b".
  size_t from = text.size() - n;
  while (from < text.size() && (static_cast<unsigned char>(text[from]) & 0xC0) == 0x80) ++from;
  return text.substr(from);
}

std::string mib(size_t bytes) {
  char buf[32];
  // 1572864 bytes gives "1.5".
  std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(bytes) / (1024.0 * 1024.0));
  return buf;
}

}  // namespace

std::string uninstallKey(const Settings& s) {
  return "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\" + s.keyName;
}

std::string defaultDir(const Settings& s) {
  std::string registered = regText(s, "InstallLocation");
  // The registered folder wins, so an upgrade is offered the place where the program already is.
  if (!registered.empty()) return registered;
  return winpath::Join(programFiles(), s.appName);
}

std::string installedVersion(const Settings& s) { return regText(s, "DisplayVersion"); }

std::string desktopLnk(const Settings& s) { return winpath::Join({env("PUBLIC"), "Desktop", s.appName + ".lnk"}); }

std::string startLnk(const Settings& s) {
  return winpath::Join({env("ProgramData"), "Microsoft\\Windows\\Start Menu\\Programs", s.appName + ".lnk"});
}

std::optional<std::string> checkFolder(const std::string& folder, const Settings& s) {
  const std::string example = winpath::Join(programFiles(), s.appName);
  const std::string ownFolder = " Please choose a folder of its own, such as " + example + ".";
  if (!winpath::IsAbs(folder)) return "Please choose a folder such as " + example;
  const std::string dir = winpath::Clean(folder);
  // A path with no elements below its root is a bare drive or share.
  if (winpath::Elements(dir).empty()) return dir + " is the top folder of a drive." + ownFolder;

  std::vector<std::string> windowsFolders = programsFolders();
  for (const char* name : {"ProgramData", "ALLUSERSPROFILE", "PUBLIC", "USERPROFILE", "APPDATA", "LOCALAPPDATA"}) {
    if (std::string v = env(name); !v.empty()) windowsFolders.push_back(v);
  }
  // The parent of PUBLIC is the folder that holds the users' profiles, which has no variable of
  // its own in this list.
  if (std::string pub = env("PUBLIC"); !pub.empty()) windowsFolders.push_back(winpath::Parent(pub));
  // The system folder is refused with everything below it, the other folders only on an exact
  // match. So "C:\Program Files" is refused, but "C:\Program Files\Vaultwick" passes.
  bool isWindows = winpath::HasPrefixFold(dir, SystemRoot());
  for (const auto& w : windowsFolders) isWindows = isWindows || winpath::EqualFold(dir, w);
  if (isWindows) return dir + " is a folder of Windows itself." + ownFolder;

  // A folder that doesn't exist or can't be listed passes here; install reports the trouble when
  // it tries to create or write to it.
  if (auto list = fs().ReadDir(dir); list && !list->empty()) {
    bool hasProgram = false;
    for (const auto& e : *list) hasProgram = hasProgram || EqualFoldAscii(e.name, s.exeName);
    if (!hasProgram) {
      return dir + " already holds other files. Please choose an empty folder or the folder where " + s.appName +
             " is installed.";
    }
  }
  return std::nullopt;
}

Engine::Engine(System& sys, std::string_view exeBytes, Settings s) : sys_(sys), exe_(exeBytes), s_(std::move(s)) {}

std::string Engine::mainProgram(const std::string& folder) const { return winpath::Join(folder, s_.exeName); }

// Checks up to 20 times, half a second apart, so it waits about 10 seconds at most. It returns
// without saying whether the program has gone, so callers must follow up themselves.
void Engine::waitForExit(const std::string& program) {
  for (int i = 0; i < 20; ++i) {
    if (sys_.processes(program).empty()) return;
    sys_.sleep(std::chrono::milliseconds(500));
  }
}

// The result of netsh is dropped: a firewall that can't be changed doesn't stop the setup.
void Engine::firewall(const std::vector<std::string>& args) {
  std::vector<std::string> all = {"advfirewall", "firewall"};
  all.insert(all.end(), args.begin(), args.end());
  (void)sys_.run(winpath::Join({SystemRoot(), "System32", "netsh.exe"}), all);
}

Status Engine::replaceFile(const std::string& path, std::string_view data, const Log& log) {
  // Clears a read-only attribute.
  (void)fs().Chmod(path, 0755);
  // The new copy is written beside the target, so the later rename stays on one volume and the old
  // program stays whole until the new one is complete. A leftover from an earlier run is removed
  // first, because the exclusive create refuses an existing file.
  const std::string fresh = path + ".new";
  (void)fs().Remove(fresh);
  auto write = [&]() -> Status {
    VW_ASSIGN(auto f, fs().Create(fresh, CreateMode::kExclusive, 0755));
    VW_TRY(f->Write(data));
    // Closing can still report a failed write, so its status counts as part of writing.
    return f->Close();
  }();
  if (!write) {
    (void)fs().Remove(fresh);
    return Fail("cannot write to " + winpath::Parent(path) + ": " + write.error().message() +
                ". An antivirus program may be blocking the folder – allow Vaultwick in the antivirus and run "
                "Setup again");
  }
  Status renamed = Ok();
  // Each failed try is followed by half a second's pause, so a program that is just closing gets
  // about three seconds to release its file.
  for (int attempt = 0; attempt < 6; ++attempt) {
    renamed = fs().Rename(fresh, path);
    if (renamed) return Ok();
    sys_.sleep(std::chrono::milliseconds(500));
  }
  // The old file is still in use: it is moved aside and goes at the next
  // restart.
  const std::string old = path + ".old-" + std::to_string(sys_.unixSeconds());
  // Windows lets the file of a running program be renamed even though it can't be overwritten,
  // which frees the name for the new copy. The seconds in the name keep it apart from copies moved
  // aside earlier.
  if (auto moved = fs().Rename(path, old); !moved) {
    (void)fs().Remove(fresh);
    return Fail("cannot replace " + path + ": " + renamed.error().message() + " / " + moved.error().message() +
                ". Restart the computer and run Setup again; if it still fails, an antivirus program is blocking "
                "the file");
  }
  log("The old program was still in use – it is removed at the next restart");
  sys_.deleteAtRestart(old);
  // If the new file can't take the freed name, the old one is moved back so that path isn't left
  // without a program.
  if (auto placed = fs().Rename(fresh, path); !placed) {
    (void)fs().Rename(old, path);
    return Fail("cannot place " + path + ": " + placed.error().message());
  }
  return Ok();
}

Status Engine::install(const std::string& folder, bool desktop, const Progress& progress, const Log& log) {
  progress(5, "Preparing…");
  log(std::string("Running as administrator: ") + (sys_.elevated() ? "true" : "false") + " (user " +
      env("USERNAME") + ")");
  // The check comes before the folder is created, so a refused choice leaves nothing behind on the
  // disk.
  if (auto why = checkFolder(folder, s_)) return Fail(*why);
  const std::string dir = winpath::Clean(folder);
  if (auto made = fs().MkdirAll(dir, 0755); !made) {
    return Fail("cannot create " + dir + ": " + made.error().message());
  }
  const std::string program = mainProgram(dir);

  if (Exists(program)) {
    const std::string version = installedVersion(s_);
    log("Existing version found" + (version.empty() ? "" : " (" + version + ")"));
    progress(12, "Stopping the running program…");
    // Stopping goes from gentle to forceful: the service, then the program's own stop switch, then
    // a wait, and only then are remaining processes ended. The service goes first because it could
    // otherwise keep the program's file in use.
    if (sys_.stopServiceNamed(s_.keyName)) log("Background service stopped");
    if (!s_.stopArg.empty()) (void)sys_.run(program, {s_.stopArg});
    waitForExit(program);
    if (!sys_.processes(program).empty()) {
      sys_.endProcesses(program);
      sys_.sleep(std::chrono::milliseconds(800));
    }
  }

  // The program and the uninstaller run with full rights: a folder that the
  // programs folder's access list does not cover gets one of its own before
  // anything is written into it.
  bool inPrograms = false;
  for (const auto& pf : programsFolders()) inPrograms = inPrograms || winpath::HasPrefixFold(dir, pf);
  if (!inPrograms) {
    if (auto locked = setDACL(dir, kInstallDirSDDL, true); !locked) {
      return Fail("cannot protect " + dir + ": " + locked.error().message());
    }
  }

  progress(25, "Copying files…");
  VW_TRY(replaceFile(program, exe_, log));
  log("Copied " + s_.exeName + " (" + mib(exe_.size()) + " MB)");

  // The uninstaller is the running setup program copied under another name; the registered command
  // starts it with "--uninstall".
  if (auto self = sys_.selfPath()) {
    if (auto bytes = ReadWholeFile(*self)) {
      (void)WriteFileAtomic(winpath::Join(dir, "Uninstall.exe"), *bytes, 0755);
    }
  }
  log("Uninstaller created");

  progress(50, "Creating shortcuts…");
  const std::string description = s_.appName + " by " + s_.publisher;
  if (auto st = makeShortcut(startLnk(s_), program, dir, description, links)) {
    log("Start menu shortcut created");
  } else {
    log("Start menu shortcut not created: " + st.error().message());
  }
  // Without the desktop option, a shortcut left by an earlier installation is removed, so the
  // desktop matches the latest choice.
  if (desktop) {
    if (auto st = makeShortcut(desktopLnk(s_), program, dir, description, links)) {
      log("Desktop shortcut created");
    } else {
      log("Desktop shortcut not created: " + st.error().message());
    }
  } else {
    (void)fs().Remove(desktopLnk(s_));
  }

  if (!s_.firewallRule.empty()) {
    progress(60, "Allowing the program in Windows Firewall…");
    // Adding a rule in netsh doesn't replace one of the same name, so the old one is deleted
    // first; otherwise each reinstall would leave another copy.
    firewall({"delete", "rule", "name=" + s_.firewallRule});
    firewall({"add", "rule", "name=" + s_.firewallRule, "dir=in", "action=allow", "program=" + program,
              "enable=yes", "profile=any"});
  }

  progress(70, "Registering the program…");
  const std::string key = uninstallKey(s_);
  // The uninstall command is quoted because the folder may contain spaces. EstimatedSize is in KiB
  // and counts the main program alone: 5 MiB is entered as 5120.
  const Json values = Json::array({
      Json::array({"DisplayName", s_.appName}),
      Json::array({"DisplayVersion", s_.appVersion}),
      Json::array({"Publisher", s_.publisher}),
      Json::array({"DisplayIcon", program}),
      Json::array({"InstallLocation", dir}),
      Json::array({"UninstallString", "\"" + winpath::Join(dir, "Uninstall.exe") + "\" --uninstall"}),
      Json::array({"URLInfoAbout", s_.aboutLink}),
      Json::array({"HelpTelephone", s_.helpPhone}),
      Json::array({"NoModify", 1}),
      Json::array({"NoRepair", 1}),
      Json::array({"EstimatedSize", static_cast<uint32_t>(exe_.size() / 1024)}),
  });
  for (const auto& v : values) (void)RegSetValue(key, v[0].get<std::string>(), v[1]);
  log("Added to Apps & Features");

  if (!s_.installArg.empty()) {
    progress(85, "Setting up the background service…");
    // If the first run fails, the same switch is tried once more through the permission prompt.
    // When that fails too, the message gives the first run's error and the last 300 bytes of its
    // output, where a program usually says what went wrong.
    RunOutput first = sys_.run(program, {s_.installArg});
    if (!first.ok()) {
      const std::string why = first.err->message();
      log("Service setup failed (" + why + "); trying again with a Windows permission prompt…");
      if (auto again = sys_.runElevatedWait(program, {s_.installArg}); !again) {
        return Fail("the program was copied but its setup step failed: " + why + " " +
                    tail(TrimSpace(first.output), 300));
      }
    }
    log("Service installed and started");
  }

  progress(100, "Done");
  return Ok();
}

void Engine::uninstallFiles(const std::string& folder, const Progress& progress) {
  const std::string dir = winpath::Clean(folder);
  const std::string program = mainProgram(dir);
  progress(10, "Stopping the program…");
  // The service is removed by the program itself, so this must run before the program's file is
  // deleted.
  if (!s_.uninstallArg.empty() && Exists(program)) (void)sys_.run(program, {s_.uninstallArg});
  waitForExit(program);
  sys_.endProcesses(program);
  // The pause gives ended processes time to let go of their files before the removal below.
  sys_.sleep(std::chrono::milliseconds(700));

  progress(50, "Removing shortcuts and settings…");
  (void)fs().Remove(desktopLnk(s_));
  (void)fs().Remove(startLnk(s_));
  if (!s_.firewallRule.empty()) firewall({"delete", "rule", "name=" + s_.firewallRule});
  // The registration belongs to the installation it names.
  const std::string registered = regText(s_, "InstallLocation");
  // A missing InstallLocation counts as a match, so an incomplete registration goes too. One that
  // names another folder stays, and that installation can still be uninstalled.
  if (registered.empty() || winpath::EqualFold(registered, dir)) (void)RegDeleteKey(uninstallKey(s_));

  progress(80, "Removing files…");
  // Only what the setup put there: the program, a half-written new copy and
  // old copies moved aside while in use.
  auto removeOrLater = [&](const std::string& path) {
    // A file that is already gone counts as removed; only one that exists but can't be deleted is
    // left for the restart.
    if (auto st = fs().Remove(path); !st && !IsNotExist(st.error())) sys_.deleteAtRestart(path);
  };
  removeOrLater(program);
  removeOrLater(program + ".new");
  // Names are compared in lower case because Windows ignores case, so
  // "Vaultwick.exe.old-1700000000" matches. Folders and links with such a name are left alone.
  const std::string oldPrefix = ToLowerAscii(s_.exeName + ".old-");
  if (auto list = fs().ReadDir(dir)) {
    for (const auto& e : *list) {
      if (!e.isDir && !e.isLink && HasPrefix(ToLowerAscii(e.name), oldPrefix)) removeOrLater(winpath::Join(dir, e.name));
    }
  }

  progress(100, "Done");
  const std::string uninstaller = winpath::Join(dir, "Uninstall.exe");
  auto self = sys_.selfPath();
  bool laterUninstaller = false;
  if (self && winpath::EqualFold(*self, uninstaller)) {
    // A running program's file can't be deleted.
    sys_.deleteAtRestart(uninstaller);
    laterUninstaller = true;
  } else if (auto st = fs().Remove(uninstaller); !st && !IsNotExist(st.error())) {
    sys_.deleteAtRestart(uninstaller);
    laterUninstaller = true;
  }
  // Removing a folder works only when it is empty, so this attempt is itself the test for other
  // files.
  if (fs().Remove(dir)) return;
  // A folder that holds only what goes at the restart goes then too; one
  // that holds anything else stays.
  auto left = fs().ReadDir(dir);
  // The uninstaller was scheduled before the folder, which matters because the folder can go only
  // once it is empty.
  if (left && laterUninstaller && left->size() == 1 && EqualFoldAscii((*left)[0].name, "Uninstall.exe")) {
    sys_.deleteAtRestart(dir);
  }
}

}  // namespace vw::setup
