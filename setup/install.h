// The install and uninstall engine: puts the carried main program in place
// (stopping an older copy first), leaves the setup program beside it as
// Uninstall.exe, makes the shortcuts, registers the program in the list of
// installed programs and lets the main program set up its own service; and
// takes all of that away again, leaving the data folder and the backups.
//
// Paths are Windows paths. Everything outside the install folder's own files
// is found from the machine's environment: ProgramFiles (default
// "C:\Program Files"), PUBLIC (the all-users Desktop) and ProgramData (the
// all-users Start menu).
//
// install and uninstallFiles run on one background thread; progress and log
// are called on it, in order, and the caller hands them to the window
// thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "setup/settings.h"
#include "setup/shortcut.h"
#include "setup/system.h"

namespace vw::setup {

using Progress = std::function<void(int percent, const std::string& text)>;
using Log = std::function<void(const std::string& text)>;

// "Software\Microsoft\Windows\CurrentVersion\Uninstall\" + keyName, in the
// machine hive.
std::string uninstallKey(const Settings& s);
// The registered InstallLocation when not empty, else appName in the folder
// ProgramFiles names ("C:\Program Files" when unset).
std::string defaultDir(const Settings& s);
// The registered DisplayVersion, or "".
std::string installedVersion(const Settings& s);
// appName + ".lnk" in %PUBLIC%\Desktop, and in the all-users Start menu's
// programs (%ProgramData%\Microsoft\Windows\Start Menu\Programs).
std::string desktopLnk(const Settings& s);
std::string startLnk(const Settings& s);

// Why the program can't be installed in folder, as a sentence for the user;
// nullopt when it can. Refused: a path that is not absolute, a drive's top
// folder, Windows's own folders (the system folder and everything in it,
// the programs folders, ProgramData, the users' folders themselves) and a
// folder that already holds other files but no copy of the program.
std::optional<std::string> checkFolder(const std::string& folder, const Settings& s);

// The access list of an install folder outside the programs folders:
// SYSTEM and administrators full access, users read and run only, nothing
// inherited from the folder above. Programs in it run with full rights, so
// no one else may change them.
extern const char* const kInstallDirSDDL;

class Engine {
 public:
  // exeBytes: the main program, written out byte for byte; it must outlive
  // the engine.
  Engine(System& sys, std::string_view exeBytes, Settings s = Settings());

  // Installs into folder. Fails only when the folder can't be used or
  // created, the program can't be put in place, or the service step fails
  // both hidden and elevated.
  Status install(const std::string& folder, bool desktop, const Progress& progress, const Log& log);
  // Removes the installation in folder: only what the setup put there (the
  // program and its .new and .old- files, Uninstall.exe), the shortcuts and
  // the registration; the folder only when nothing else is left in it.
  // Never fails.
  void uninstallFiles(const std::string& folder, const Progress& progress);
  // Puts data in place at path, even while the old file is still in use:
  // written to path + ".new" and renamed over it (6 tries); when the old
  // file can't be replaced, it is moved aside to path + ".old-<Unix
  // seconds>" and deleted at the next restart.
  Status replaceFile(const std::string& path, std::string_view data, const Log& log);

  const Settings& settings() const { return s_; }
  System& system() { return sys_; }
  // The size of the carried program.
  uint64_t carried() const { return exe_.size(); }
  // Shortcut writer; tests make the shell fail through it.
  LinkFactory links = ShellLinkFactory();

 private:
  std::string mainProgram(const std::string& folder) const;
  void waitForExit(const std::string& program);
  void firewall(const std::vector<std::string>& args);

  System& sys_;
  std::string_view exe_;
  Settings s_;
};

}  // namespace vw::setup
