// The rules of the setup program's windows, apart from any toolkit: the
// start (elevation, install or uninstall), the five-page install wizard and
// the uninstall window. The window code (view.cpp) only draws what these
// models hold and passes the user's actions in; everything the models need
// of a window (message boxes, the folder dialog, closing, work on a
// background thread and back on the window thread) goes through UiHost.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "setup/install.h"
#include "setup/settings.h"

namespace vw::setup {

// The size in MiB, at least 1, rounded to the nearest whole number (halves
// up), and " MB".
std::string mb(uint64_t bytes);

enum class StartAction { kEnd, kWizard, kUninstall };
// What the program does first with its arguments (after the program name,
// compared without regard to case). Without elevation and without
// "--no-elevate" it starts itself again elevated through relaunch and ends
// when that launch succeeded; a declined prompt leaves it running as it is.
StartAction decideStart(const std::vector<std::string>& args, bool elevated,
                        const std::function<Status(const std::vector<std::string>&)>& relaunch);

class UiHost {
 public:
  virtual ~UiHost() = default;
  // Message boxes owned by the window.
  virtual void warn(const std::string& title, const std::string& text) = 0;
  virtual bool askYesNo(const std::string& title, const std::string& text) = 0;
  virtual void inform(const std::string& title, const std::string& text) = 0;
  // The folder dialog; nullopt when cancelled.
  virtual std::optional<std::string> chooseFolder(const std::string& title, const std::string& start) = 0;
  // Runs work on a background thread.
  virtual void background(std::function<void()> work) = 0;
  // Runs fn on the window thread, after everything posted before it.
  virtual void post(std::function<void()> fn) = 0;
  // Closes the window, without asking.
  virtual void closeWindow() = 0;
};

struct Button {
  std::string text;
  bool visible = true;
  bool enabled = true;
  bool operator==(const Button&) const = default;
};

// The install engine as the wizard calls it.
using InstallFn = std::function<Status(const std::string& dir, bool desktop, const Progress&, const Log&)>;

class Wizard {
 public:
  static constexpr int kPages = 5;
  Wizard(Settings s, UiHost& ui, InstallFn install, std::string installedVersion, std::string defaultDir,
         uint64_t exeSize, std::function<void(const std::string& program)> launchProgram);

  // Texts of the window and its pages.
  std::string windowTitle() const;
  std::string welcomeHeadline() const;  // the tagline, or appName by publisher
  std::string welcomeText() const;
  std::string agreementText() const;  // line feeds as \r\n
  std::string folderLabel() const;
  std::string spaceNeeded() const;
  std::string launchLabel() const;
  bool launchOffered() const { return s_.launchDefault == "1"; }

  // The user's actions.
  void show(int page);
  void onNext();
  void onBack();
  // Cancel and the window's own close button: closes when the closing rule
  // lets it.
  void onCancel();
  // The closing rule: false keeps the window open.
  bool mayClose();
  void setAccept(bool on);
  void setDesktop(bool on) { desktop = on; }
  void setLaunch(bool on) { launch = on; }
  void setDirText(std::string text) { dirText = std::move(text); }
  void onBrowse();

  // What the window shows.
  int page = 0;
  std::string title, subtitle;
  Button back, next, cancel;
  bool accept = false, desktop = true, launch = true, launchVisible = true;
  std::string dirText;
  int bar = 0;
  std::string status = "Preparing…";
  std::string logText;
  std::string finTitle, finText;
  bool busy = false, failed = false;
  std::string dir;
  // Bumped at every change, so a view redraws only when needed.
  uint64_t revision = 0;

 private:
  void startInstall();
  void changed() { ++revision; }

  Settings s_;
  UiHost& ui_;
  InstallFn install_;
  std::string installedVersion_;
  uint64_t exeSize_;
  std::function<void(const std::string&)> launchProgram_;
};

// The uninstall window.
class Uninstaller {
 public:
  using UninstallFn = std::function<void(const std::string& folder, const Progress&)>;
  Uninstaller(Settings s, UiHost& ui, UninstallFn uninstall);

  // The folder to remove: the one the running program lies in when it is
  // an installation (it holds the main program, or the registration names
  // it); else the registered or default folder, so that a copy of the setup
  // started elsewhere never takes its own folder for an installation.
  static std::string folderFor(const std::optional<std::string>& selfPath, const Settings& s);

  std::string title() const { return s_.appName + " Uninstall"; }
  // Asks; false when the user said anything but Yes.
  bool confirm();
  // Starts the removal; the window closes after the closing message.
  void start(const std::string& folder);

  std::string label;
  int bar = 0;
  bool done = false;
  uint64_t revision = 0;

 private:
  Settings s_;
  UiHost& ui_;
  UninstallFn uninstall_;
};

}  // namespace vw::setup
