/*
 * Decides how setup starts and holds the state and rules of the install wizard and the
 * uninstaller, leaving the drawing to a UiHost. show sets the titles and buttons of a page, and
 * the handlers check page and button state before they move on. Wizard::startInstall and
 * Uninstaller::start hand the work to a background job, which changes displayed fields only inside
 * posted functions. An install ends on page 4, where failed tells the outcome; a removal ends by
 * closing the window.
 */
#include "setup/wizard.h"

#include "base/text.h"
#include "base/winpath.h"
#include "platform/fs.h"
#include "platform/shell.h"

namespace vw::setup {

namespace {

const char* const kAgreement =
    "END-USER LICENCE AGREEMENT\n"
    "\n"
    "By installing or using this software you accept the terms below. If you do not accept them, do not install "
    "or use the software.\n"
    "\n"
    "1. Use. You may install and use the software on the computers of your own organisation. You may not sell, "
    "rent or redistribute it, alone or as part of another product.\n"
    "\n"
    "2. Your data. You are responsible for your data and for checking that your backups can be restored. Keep a "
    "separate copy of important data in another place.\n"
    "\n"
    "3. No warranty. The software is provided \"as is\", without warranty of any kind, express or implied.\n"
    "\n"
    "4. Limitation of liability. The publisher is not liable for any loss of data, profit or business, or for any "
    "indirect or consequential damage, arising from the use of the software or the inability to use it.\n"
    "\n"
    "5. Updates and support. Updates and support may be offered but are not promised; an update is covered by "
    "these terms unless it comes with terms of its own.\n"
    "\n"
    "6. Governing law. These terms are governed by the law of the country in which the publisher has its seat.\n"
    "\n"
    "Questions about these terms: write to the publisher at the address shown on its web site.\n";

// "%s" in a subtitle stands for appName.
std::string fill(std::string text, const std::string& appName) {
  // The search goes on behind the inserted name, so a name that itself contains "%s" is not filled
  // again and the loop ends.
  for (size_t at = text.find("%s"); at != std::string::npos; at = text.find("%s", at + appName.size())) {
    text.replace(at, 2, appName);
  }
  return text;
}

struct PageInfo {
  const char* title;
  const char* subtitle;
};
// Indexed by page number. Pages 0 and 4 are blank because show builds their titles from the
// settings and the outcome.
const PageInfo kPageInfo[Wizard::kPages] = {
    {"", ""},
    {"License Agreement", "Please read the terms before installing."},
    {"Install Options", "Choose where to install and which shortcuts to create."},
    {"Installing", "Please wait while %s is being installed."},
    {"", ""},
};

}  // namespace

// Rounds to the nearest MiB, halves upward, and never goes below 1: 1572864 bytes (1.5 MiB) plus
// 524288 is 2097152, which gives "2 MB", and 0 bytes give "1 MB".
std::string mb(uint64_t bytes) {
  const uint64_t mib = 1024 * 1024;
  uint64_t n = (bytes + mib / 2) / mib;
  if (n < 1) n = 1;
  return std::to_string(n) + " MB";
}

StartAction decideStart(const std::vector<std::string>& args, bool elevated,
                        const std::function<Status(const std::vector<std::string>&)>& relaunch) {
  bool noElevate = false, uninstall = false;
  for (const auto& a : args) {
    noElevate = noElevate || EqualFoldAscii(a, "--no-elevate");
    uninstall = uninstall || EqualFoldAscii(a, "--uninstall");
  }
  // relaunch is called only when this process is not elevated and the flag is absent. If it
  // succeeds, the new process takes over and this one ends; if it fails, this one carries on
  // without elevation in the mode the arguments ask for.
  if (!elevated && !noElevate && relaunch(args)) return StartAction::kEnd;
  return uninstall ? StartAction::kUninstall : StartAction::kWizard;
}

// dirText copies defaultDir and dir then moves it away. Members are initialised in declaration
// order, so dirText must be declared before dir or the field would start empty.
Wizard::Wizard(Settings s, UiHost& ui, InstallFn install, std::string installedVersion, std::string defaultDir,
               uint64_t exeSize, std::function<void(const std::string&)> launchProgram)
    : dirText(defaultDir),
      dir(std::move(defaultDir)),
      s_(std::move(s)),
      ui_(ui),
      install_(std::move(install)),
      installedVersion_(std::move(installedVersion)),
      exeSize_(exeSize),
      launchProgram_(std::move(launchProgram)) {
  launch = launchVisible = launchOffered();
}

std::string Wizard::windowTitle() const { return s_.appName + " " + s_.appVersion + " Setup"; }

std::string Wizard::welcomeHeadline() const {
  return s_.tagline.empty() ? s_.appName + " by " + s_.publisher + "." : s_.tagline;
}

std::string Wizard::welcomeText() const {
  std::string note;
  if (!installedVersion_.empty()) {
    note = "\r\n\r\nVersion " + installedVersion_ + " is installed now; it will be updated. Your settings and data "
           "are kept.";
  }
  return "\r\nThis will install " + s_.appName + " " + s_.appVersion + " on your computer." + note +
         "\r\n\r\nIt is recommended to close other programs before continuing.\r\n\r\nClick Next to continue, or "
         "Cancel to exit Setup.";
}

// Gives the text Windows line ends, "a\nb" becoming "a\r\nb", like the model's other texts; the
// view takes the carriage returns out again with lf.
std::string Wizard::agreementText() const {
  std::string out;
  for (const char* c = kAgreement; *c; ++c) {
    if (*c == '\n') out += '\r';
    out += *c;
  }
  return out;
}

std::string Wizard::folderLabel() const { return "Install " + s_.appName + " in this folder:"; }

// Counts the executable's size twice, so 30 MiB shows as "about 60 MB".
std::string Wizard::spaceNeeded() const { return "Space needed: about " + mb(2 * exeSize_) + "."; }

std::string Wizard::launchLabel() const { return "&Open " + s_.appName + " now"; }

void Wizard::show(int p) {
  page = p;
  if (p == 0) {
    title = "Welcome to " + s_.appName + " " + s_.appVersion + " Setup";
    subtitle = s_.publisher;
  } else if (p == 4) {
    // Reads failed, so the outcome has to be stored before show(4) is called.
    title = failed ? "Setup was not completed" : s_.appName + " is installed";
    subtitle = s_.publisher;
  } else {
    title = kPageInfo[p].title;
    subtitle = fill(kPageInfo[p].subtitle, s_.appName);
  }
  switch (p) {
    case 0:
      back = {"< &Back", false, true};
      next = {"&Next >", true, true};
      cancel = {"Cancel", true, true};
      break;
    case 1:
      back = {"< &Back", true, true};
      // Next follows the stored tick, so coming back to this page after accepting finds it
      // enabled.
      next = {"&Next >", true, accept};
      cancel = {"Cancel", true, true};
      break;
    case 2:
      back = {"< &Back", true, true};
      next = {"&Install", true, true};
      cancel = {"Cancel", true, true};
      break;
    case 3:
      // Only flags change here, so coming from page 2 the greyed button still reads Install.
      back.visible = false;
      next.enabled = false;
      cancel = {"Cancel", true, false};
      break;
    default:
      back.visible = false;
      next = {"&Finish", true, true};
      cancel.visible = false;
      break;
  }
  changed();
}

void Wizard::setAccept(bool on) {
  accept = on;
  if (page == 1) next.enabled = on;
  changed();
}

// A call while Next is hidden or disabled does nothing, so neither a missing acceptance nor a
// running install can be skipped.
void Wizard::onNext() {
  if (!next.visible || !next.enabled) return;
  switch (page) {
    case 0:
    case 1:
      show(page + 1);
      return;
    case 2: {
      const std::string text = TrimSpace(dirText);
      const std::string caption = s_.appName + " Setup";
      // A relative path such as "Apps\Demo" is turned down here, before checkFolder sees it. The
      // page stays open with the typed text unchanged.
      if (text.empty() || !winpath::IsAbs(text)) {
        ui_.warn(caption, "Please choose a folder such as C:\\Program Files\\" + s_.appName);
        return;
      }
      if (auto why = checkFolder(text, s_)) {
        ui_.warn(caption, *why);
        return;
      }
      // Set only after both checks and before startInstall, which copies dir as the folder to
      // install to.
      dir = text;
      show(3);
      startInstall();
      return;
    }
    case 4:
      // The program is started from dir, the folder that was installed to, and not from the text
      // field. After a failed install nothing is started.
      if (!failed && launchVisible && launch && launchProgram_) launchProgram_(winpath::Join(dir, s_.exeName));
      ui_.closeWindow();
      return;
    default:
      return;
  }
}

// Only pages 1 and 2 lead back; once installing has begun there is no return to the options.
void Wizard::onBack() {
  if (!back.visible || !back.enabled || page < 1 || page > 2) return;
  show(page - 1);
}

// While the job runs the answer is no, without a question. From page 3 on it is yes at once;
// before that the user is asked.
bool Wizard::mayClose() {
  if (busy) return false;
  if (page >= 3) return true;
  return ui_.askYesNo(s_.appName + " Setup", "Exit Setup? " + s_.appName + " will not be installed.");
}

void Wizard::onCancel() {
  if (mayClose()) ui_.closeWindow();
}

// The chooser opens at the parent of the typed folder, and the program's name is added to the
// answer: with appName "Demo", picking D:\Apps gives D:\Apps\Demo. Cancelling leaves dirText as it
// was.
void Wizard::onBrowse() {
  const std::string start = winpath::IsAbs(TrimSpace(dirText)) ? winpath::Parent(TrimSpace(dirText)) : "";
  if (auto chosen = ui_.chooseFolder("Choose the install folder", start)) {
    dirText = winpath::Join(*chosen, s_.appName);
    changed();
  }
}

// Expects dir to be checked already. The shortcut choice and the folder are copied first, so the
// job doesn't read fields that belong to the window thread. busy is set before the job starts and
// keeps the window open until the final post clears it.
void Wizard::startInstall() {
  busy = true;
  changed();
  const bool wantDesktop = desktop;
  const std::string target = dir;
  Log log = [this](const std::string& text) {
    ui_.post([this, text] {
      logText += text + "\r\n";
      changed();
    });
  };
  // Each report makes two posts, first the bar and status, then the log line. The texts are
  // captured by value because the posted functions run after this call has returned.
  Progress progress = [this, log](int percent, const std::string& text) {
    ui_.post([this, percent, text] {
      bar = percent;
      status = text;
      changed();
    });
    log(text);
  };
  ui_.background([this, wantDesktop, target, progress, log] {
    Status st = install_(target, wantDesktop, progress, log);
    // The job's last step. failed and the closing texts are set before show(4), which picks the
    // title from failed; clearing busy lets the window close again.
    ui_.post([this, st] {
      busy = false;
      if (!st) {
        failed = true;
        finTitle = "Installation failed";
        finText = st.error().message();
        if (!s_.supportLine.empty()) finText += "\r\n\r\n" + s_.supportLine;
        launchVisible = false;
      } else {
        finTitle = s_.appName + " " + s_.appVersion + " has been installed on this computer.";
        finText = "Open it any time from the \"" + s_.appName +
                  "\" icon on the Desktop or in the Start menu.\r\n\r\nClick Finish to close Setup.";
      }
      show(4);
    });
  });
}

Uninstaller::Uninstaller(Settings s, UiHost& ui, UninstallFn uninstall)
    : s_(std::move(s)), ui_(ui), uninstall_(std::move(uninstall)) {
  label = "Removing " + s_.appName + "…";
}

// Takes the folder of the running executable only with evidence that it is an installation: the
// registered InstallLocation names it, ignoring case, or the program's file lies in it. A setup
// file started from a downloads folder with neither therefore leads to the default folder.
std::string Uninstaller::folderFor(const std::optional<std::string>& selfPath, const Settings& s) {
  if (selfPath && winpath::IsAbs(*selfPath)) {
    const std::string own = winpath::Parent(*selfPath);
    auto registered = platform::RegGetValue(uninstallKey(s), "InstallLocation");
    const bool isRegistered = registered && registered->is_string() &&
                              winpath::EqualFold(registered->get<std::string>(), own);
    if (isRegistered || platform::Exists(winpath::Join(own, s.exeName))) return own;
  }
  return defaultDir(s);
}

bool Uninstaller::confirm() {
  return ui_.askYesNo(title(), "Remove " + s_.appName +
                                   " from this computer?\r\n\r\nYour backups and data files are not deleted.");
}

// folder is captured by value, as start returns before the job has used it. revision goes up with
// every posted change, so a reader can tell that something is new.
void Uninstaller::start(const std::string& folder) {
  ui_.background([this, folder] {
    uninstall_(folder, [this](int percent, const std::string& text) {
      ui_.post([this, percent, text] {
        bar = percent;
        label = text;
        ++revision;
      });
    });
    ui_.post([this] {
      done = true;
      ++revision;
      // inform returns only after the user has dismissed the message, so the progress window stays
      // behind it until then and closes last.
      ui_.inform(title(), s_.appName + " has been removed from this computer.");
      ui_.closeWindow();
    });
  });
}

}  // namespace vw::setup
