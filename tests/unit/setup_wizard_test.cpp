// The rules of the setup wizard and the uninstall window, without a window:
// pages and buttons, the agreement tick, the folder check, Browse, the
// closing rule, the finish page, the start-up choice and mb.
#include <gtest/gtest.h>

#include <deque>

#include "platform/fs.h"
#include "platform/shell.h"
#include "setup/wizard.h"
#include "setup_fixture.h"

namespace vw::setup {
namespace {

// A window that answers questions from a list, runs background work when
// the test says so and keeps posted work until the test drains it.
class FakeUi : public UiHost {
 public:
  // Every box is stored as kind, title and text joined by bars, so one string comparison checks
  // all three and the list also shows the order of the boxes.
  void warn(const std::string& title, const std::string& text) override { boxes.push_back("warn|" + title + "|" + text); }
  // Takes one prepared answer per question. With none left the answer is no, so an unexpected
  // question never agrees to anything.
  bool askYesNo(const std::string& title, const std::string& text) override {
    boxes.push_back("ask|" + title + "|" + text);
    bool yes = answers.empty() ? false : answers.front();
    if (!answers.empty()) answers.pop_front();
    return yes;
  }
  void inform(const std::string& title, const std::string& text) override {
    boxes.push_back("inform|" + title + "|" + text);
  }
  // The same choice is returned on each call until the test changes it; an empty optional stands
  // for a cancelled dialog.
  std::optional<std::string> chooseFolder(const std::string& title, const std::string& start) override {
    boxes.push_back("folder|" + title + "|" + start);
    return chosen;
  }
  // Only queued, so a test can look at the wizard while the install is still pending.
  void background(std::function<void()> work) override { work_.push_back(std::move(work)); }
  void post(std::function<void()> fn) override { posted_.push_back(std::move(fn)); }
  void closeWindow() override { ++closed; }

  // Runs the background work, then what it posted, in order.
  void finishWork() {
    // Each item is moved out and removed before it runs, so it may queue further work without
    // disturbing the one in progress. Posted functions wait until all the work is done.
    while (!work_.empty()) {
      auto w = std::move(work_.front());
      work_.pop_front();
      w();
    }
    drain();
  }
  void drain() {
    while (!posted_.empty()) {
      auto p = std::move(posted_.front());
      posted_.pop_front();
      p();
    }
  }
  // True from the moment work is queued until finishWork takes it out, which lets a test prove
  // that a refused folder started nothing.
  bool working() const { return !work_.empty(); }

  std::vector<std::string> boxes;
  std::deque<bool> answers;
  std::optional<std::string> chosen;
  int closed = 0;

 private:
  std::deque<std::function<void()>> work_;
  std::deque<std::function<void()>> posted_;
};

class WizardTest : public setup::testing::SetupFixture {
 protected:
  std::unique_ptr<Wizard> Make(Settings s = Settings(), std::string installed = "") {
    auto w = std::make_unique<Wizard>(
        s, ui,
        [this](const std::string& dir, bool desktop, const Progress& progress, const Log& log) -> Status {
          installs.push_back(dir + (desktop ? " +desktop" : ""));
          progress(25, "Copying files…");
          log("Copied Vaultwick.exe (10.9 MB)");
          return installResult;
        },
        installed, "C:\\Program Files\\Vaultwick", 11423000,
        [this](const std::string& program) { launched.push_back(program); });
    w->show(0);
    return w;
  }
  FakeUi ui;
  Status installResult = Ok();
  std::vector<std::string> installs, launched;
};

// Walks one wizard through all five pages, checking each page on arrival and only then doing what
// leads to the next.
TEST_F(WizardTest, FromWelcomeToFinish) {
  auto w = Make();
  struct Step {
    int page;
    const char* title;
    const char* subtitle;
    Button back, next, cancel;
  };
  // The two flags are visible, then enabled. A hidden Back button stays enabled, and since Back is
  // compared as a whole, that flag matters too.
  const Button hiddenBack{"< &Back", false, true};
  const Button backOn{"< &Back", true, true};
  const Button cancelOn{"Cancel", true, true};
  const Step steps[] = {
      {0, "Welcome to Vaultwick 2.2.1 Setup", "Morvane Quorlina", hiddenBack, {"&Next >", true, true}, cancelOn},
      {1, "License Agreement", "Please read the terms before installing.", backOn, {"&Next >", true, false}, cancelOn},
      {2, "Install Options", "Choose where to install and which shortcuts to create.", backOn,
       {"&Install", true, true}, cancelOn},
      {3, "Installing", "Please wait while Vaultwick is being installed.", {"< &Back", false, true},
       {"&Install", true, false}, {"Cancel", true, false}},
      {4, "Vaultwick is installed", "Morvane Quorlina", {"< &Back", false, true}, {"&Finish", true, true},
       {"Cancel", false, false}},
  };
  for (const auto& s : steps) {
    // The step from page 3 to page 4 happens only when the queued install and what it posted have
    // run.
    if (s.page == 4) ui.finishWork();
    EXPECT_EQ(w->page, s.page);
    EXPECT_EQ(w->title, s.title) << s.page;
    EXPECT_EQ(w->subtitle, s.subtitle) << s.page;
    EXPECT_EQ(w->back, s.back) << s.page;
    EXPECT_EQ(w->next.text, s.next.text) << s.page;
    EXPECT_EQ(w->next.enabled, s.next.enabled) << s.page;
    EXPECT_EQ(w->cancel.visible, s.cancel.visible) << s.page;
    // A hidden Cancel button's enabled state is not compared.
    if (s.cancel.visible) {
      EXPECT_EQ(w->cancel.enabled, s.cancel.enabled) << s.page;
    }
    // Ticked only after the checks above, because the table expects Next to be disabled when the
    // agreement first appears.
    if (s.page == 1) w->setAccept(true);
    if (s.page == 3) {
      // While the install runs, closing is refused without a question.
      EXPECT_TRUE(w->busy);
      w->onCancel();
      EXPECT_EQ(ui.closed, 0);
      EXPECT_TRUE(ui.boxes.empty());
      // Next is not pressed while installing; the wizard moves on by itself when the work ends.
      continue;
    }
    // Finish on the last page is left for later, as it closes the window and the finish texts are
    // checked first.
    if (s.page < 4) w->onNext();
  }
  // Nobody touched the options page, so this also shows that the default folder and the desktop
  // shortcut are preselected.
  EXPECT_EQ(installs, std::vector<std::string>{"C:\\Program Files\\Vaultwick +desktop"});
  // The bar stays at the last value the installer reported; finishing does not push it to 100.
  EXPECT_EQ(w->bar, 25);
  EXPECT_EQ(w->status, "Copying files…");
  // Progress messages are logged as well as shown as status, and each entry ends in a Windows line
  // break.
  EXPECT_EQ(w->logText, "Copying files…\r\nCopied Vaultwick.exe (10.9 MB)\r\n");
  EXPECT_EQ(w->finTitle, "Vaultwick 2.2.1 has been installed on this computer.");
  EXPECT_EQ(w->finText,
            "Open it any time from the \"Vaultwick\" icon on the Desktop or in the Start menu.\r\n\r\nClick Finish to "
            "close Setup.");
  EXPECT_TRUE(w->launchVisible);
  EXPECT_TRUE(w->launch);
  // Finish starts the program from the chosen folder and closes the window once.
  w->onNext();
  EXPECT_EQ(launched, std::vector<std::string>{"C:\\Program Files\\Vaultwick\\Vaultwick.exe"});
  EXPECT_EQ(ui.closed, 1);
}

TEST_F(WizardTest, NextOnTheAgreementFollowsTheTick) {
  auto w = Make();
  w->onNext();
  ASSERT_EQ(w->page, 1);
  w->onNext();  // disabled: nothing happens
  EXPECT_EQ(w->page, 1);
  w->setAccept(true);
  EXPECT_TRUE(w->next.enabled);
  w->setAccept(false);
  EXPECT_FALSE(w->next.enabled);
  w->setAccept(true);
  // Going back and forward again must keep the tick, and Next has to be enabled from it when the
  // page reappears.
  w->onBack();
  EXPECT_EQ(w->page, 0);
  w->onNext();
  EXPECT_EQ(w->page, 1);
  EXPECT_TRUE(w->accept);
  EXPECT_TRUE(w->next.enabled);
  EXPECT_NE(w->agreementText().find("END-USER LICENCE AGREEMENT\r\n\r\n"), std::string::npos);
  // A paragraph break with Windows line ends has a carriage return between the two line feeds, so
  // two adjacent line feeds would mean the text was not converted.
  EXPECT_EQ(w->agreementText().find("\n\n"), std::string::npos);
}

TEST_F(WizardTest, TheFolderIsCheckedBeforeInstalling) {
  // One foreign file makes D:\Docs a folder that is neither empty nor an installation.
  std::filesystem::create_directories(Host("d/Docs"));
  std::ofstream(Host("d/Docs/letter.txt")) << "mine";
  struct Case {
    const char* text;
    const char* box;  // "" = accepted
    const char* dir;
  };
  const Case cases[] = {
      {"", "Please choose a folder such as C:\\Program Files\\Vaultwick", ""},
      {"   ", "Please choose a folder such as C:\\Program Files\\Vaultwick", ""},
      {"Program Files", "Please choose a folder such as C:\\Program Files\\Vaultwick", ""},
      {"C:\\", "C:\\ is the top folder of a drive. Please choose a folder of its own, such as C:\\Program Files\\Vaultwick.", ""},
      {"D:\\Docs", "D:\\Docs already holds other files. Please choose an empty folder or the folder where Vaultwick is installed.", ""},
      {"  D:\\Apps\\Vaultwick ", "", "D:\\Apps\\Vaultwick"},
  };
  for (const auto& c : cases) {
    // The ui is shared by all cases, so boxes from the previous one must go; the wizard itself is
    // new each time.
    ui.boxes.clear();
    auto w = Make();
    w->onNext();
    w->setAccept(true);
    w->onNext();
    w->setDirText(c.text);
    w->onNext();
    // A refusal means exactly one warning, the wizard still on the options page and no install
    // queued.
    if (*c.box) {
      EXPECT_EQ(ui.boxes, std::vector<std::string>{std::string("warn|Vaultwick Setup|") + c.box}) << c.text;
      EXPECT_EQ(w->page, 2) << c.text;
      EXPECT_FALSE(ui.working()) << c.text;
    } else {
      EXPECT_TRUE(ui.boxes.empty()) << c.text;
      EXPECT_EQ(w->page, 3) << c.text;
      // Outer blanks are trimmed before the folder is used: "  D:\Apps\Vaultwick " becomes
      // D:\Apps\Vaultwick. The folder need not exist yet.
      EXPECT_EQ(w->dir, c.dir);
      // Runs the queued install while this wizard still exists, so nothing of it stays behind in
      // the ui.
      ui.finishWork();
    }
  }
}

TEST_F(WizardTest, BrowseAddsTheProgramsFolderName) {
  auto w = Make();
  ui.chosen = "D:\\Apps";
  // The dialog opens at the parent of the current folder, here C:\Program Files, and the program's
  // folder name is added to the choice: D:\Apps gives D:\Apps\Vaultwick.
  w->onBrowse();
  EXPECT_EQ(w->dirText, "D:\\Apps\\Vaultwick");
  EXPECT_EQ(ui.boxes, std::vector<std::string>{"folder|Choose the install folder|C:\\Program Files"});
  // A cancelled dialog leaves the earlier text as it was.
  ui.chosen.reset();
  w->onBrowse();
  EXPECT_EQ(w->dirText, "D:\\Apps\\Vaultwick");
}

TEST_F(WizardTest, ClosingAsksOnTheFirstThreePagesOnly) {
  const std::string question = "ask|Vaultwick Setup|Exit Setup? Vaultwick will not be installed.";
  for (int page : {0, 1, 2}) {
    // Both answers are tried on each page: the question appears either way, but only yes closes
    // the window.
    for (bool yes : {false, true}) {
      ui.boxes.clear();
      ui.closed = 0;
      auto w = Make();
      w->show(page);
      ui.answers = {yes};
      w->onCancel();
      EXPECT_EQ(ui.boxes, std::vector<std::string>{question}) << page;
      EXPECT_EQ(ui.closed, yes ? 1 : 0) << page;
    }
  }
  ui.boxes.clear();
  ui.closed = 0;
  auto w = Make();
  // Once the finish page is reached there is nothing left to abandon, so closing is allowed
  // without a question.
  w->show(4);
  EXPECT_TRUE(w->mayClose());
  EXPECT_TRUE(ui.boxes.empty());
}

TEST_F(WizardTest, AFailedInstallEndsWithoutLaunching) {
  installResult = Fail("cannot create D:\\X: Access is denied.");
  auto w = Make();
  // Jumps straight to the options page, past the agreement.
  w->show(2);
  w->setDirText("D:\\X");
  w->onNext();
  ui.finishWork();
  // A failure leads to the same last page as a success; only the texts and the launch choice
  // differ.
  EXPECT_EQ(w->page, 4);
  EXPECT_EQ(w->title, "Setup was not completed");
  EXPECT_EQ(w->finTitle, "Installation failed");
  // The installer's message is shown unchanged, followed by a blank line and the support line from
  // the settings.
  EXPECT_EQ(w->finText, "cannot create D:\\X: Access is denied.\r\n\r\n" + Settings().supportLine);
  EXPECT_FALSE(w->launchVisible);
  // Finish still closes the window but starts nothing.
  w->onNext();
  EXPECT_TRUE(launched.empty());
  EXPECT_EQ(ui.closed, 1);
}

TEST_F(WizardTest, WelcomeTextsAndTheLaunchSetting) {
  // A non-empty installed version adds the update paragraph to the welcome text; without one, the
  // word "Version" does not appear at all.
  auto w = Make(Settings(), "2.2.0");
  EXPECT_EQ(w->welcomeText(),
            "\r\nThis will install Vaultwick 2.2.1 on your computer.\r\n\r\nVersion 2.2.0 is installed now; it will "
            "be updated. Your settings and data are kept.\r\n\r\nIt is recommended to close other programs before "
            "continuing.\r\n\r\nClick Next to continue, or Cancel to exit Setup.");
  EXPECT_EQ(Make()->welcomeText().find("Version"), std::string::npos);
  // Twice the size given in Make: 2 * 11423000 = 22846000 bytes, about 21.8 MB, rounded to 22.
  EXPECT_EQ(w->spaceNeeded(), "Space needed: about 22 MB.");
  EXPECT_EQ(w->windowTitle(), "Vaultwick 2.2.1 Setup");

  Settings plain;
  // Without a tagline the headline falls back to the product and publisher names.
  plain.tagline = "";
  // The setting is text, and "0" both hides the launch choice and keeps Finish from starting the
  // program.
  plain.launchDefault = "0";
  auto p = Make(plain);
  EXPECT_EQ(p->welcomeHeadline(), "Vaultwick by Morvane Quorlina.");
  EXPECT_FALSE(p->launchVisible);
  p->show(2);
  p->onNext();
  ui.finishWork();
  p->onNext();
  EXPECT_TRUE(launched.empty());
}

// Sizes are in units of 1048576 bytes. One and a half units (1572864) gives 2 MB, one byte less
// gives 1 MB, and zero is still shown as 1 MB.
TEST(SetupSizes, MbRoundsHalvesUpAndIsAtLeastOne) {
  const uint64_t mib = 1024 * 1024;
  const std::pair<uint64_t, const char*> cases[] = {
      {0, "1 MB"}, {1, "1 MB"}, {mib / 2, "1 MB"}, {mib + mib / 2 - 1, "1 MB"}, {mib + mib / 2, "2 MB"},
      {2 * 11423000, "22 MB"}, {100 * mib, "100 MB"},
  };
  for (const auto& [bytes, want] : cases) EXPECT_EQ(mb(bytes), want) << bytes;
}

TEST(SetupStart, ElevationAndTheChoiceOfWindow) {
  struct Case {
    std::vector<std::string> args;
    bool elevated;
    bool launchWorks;
    StartAction want;
    bool relaunched;
  };
  // A relaunch is tried only when the process is not elevated and --no-elevate is absent. If it
  // works, this process ends. Switches are matched without regard to case.
  const Case cases[] = {
      {{}, false, true, StartAction::kEnd, true},
      {{}, false, false, StartAction::kWizard, true},  // prompt declined: go on unelevated
      {{"--NO-ELEVATE"}, false, true, StartAction::kWizard, false},
      {{"--uninstall"}, false, true, StartAction::kEnd, true},
      {{"--Uninstall", "--no-elevate"}, false, true, StartAction::kUninstall, false},
      {{"--uninstall"}, true, true, StartAction::kUninstall, false},
      {{}, true, true, StartAction::kWizard, false},
  };
  for (const auto& c : cases) {
    std::vector<std::string> seen;
    bool called = false;
    auto got = decideStart(c.args, c.elevated, [&](const std::vector<std::string>& a) -> Status {
      called = true;
      seen = a;
      if (c.launchWorks) return Ok();
      // Answers as a declined prompt would; decideStart must then carry on in this process instead
      // of giving up.
      return Fail(platform::WinErr(platform::kErrCancelled));
    });
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(called, c.relaunched);
    if (called) {
      // The elevated copy has to receive the same arguments, or an uninstall would come back as
      // the setup wizard.
      EXPECT_EQ(seen, c.args);
    }
  }
}

TEST_F(WizardTest, UninstallWindowConfirmsRemovesAndReports) {
  Settings s;
  std::filesystem::create_directories(Host("d/Apps/Vaultwick"));
  std::ofstream(Host("d/Apps/Vaultwick/Vaultwick.exe")) << "x";
  // The registered folder differs from the one on D:, so the checks below can tell which of the
  // two was picked.
  ASSERT_TRUE(platform::RegSetValue(uninstallKey(s), "InstallLocation", "C:\\Program Files\\Vaultwick"));
  // Run from an installation: its own folder; run from a copy elsewhere:
  // the registered one, never the copy's folder.
  EXPECT_EQ(Uninstaller::folderFor("D:\\Apps\\Vaultwick\\Uninstall.exe", s), "D:\\Apps\\Vaultwick");
  EXPECT_EQ(Uninstaller::folderFor("C:\\Program Files\\Vaultwick\\Uninstall.exe", s), "C:\\Program Files\\Vaultwick");
  EXPECT_EQ(Uninstaller::folderFor("C:\\Downloads\\vaultwick-setup.exe", s), "C:\\Program Files\\Vaultwick");
  EXPECT_EQ(Uninstaller::folderFor(std::nullopt, s), "C:\\Program Files\\Vaultwick");

  std::vector<std::string> removed;
  // The removal callback returns nothing, so the window reports the end of the work rather than a
  // result.
  Uninstaller u(s, ui, [&](const std::string& folder, const Progress& progress) {
    removed.push_back(folder);
    progress(50, "Removing shortcuts and settings…");
  });
  ui.answers = {false};
  EXPECT_FALSE(u.confirm());
  EXPECT_EQ(ui.boxes.back(),
            "ask|Vaultwick Uninstall|Remove Vaultwick from this computer?\r\n\r\nYour backups and data files are not "
            "deleted.");
  // The label already has its starting text before any progress arrives.
  EXPECT_EQ(u.label, "Removing Vaultwick…");
  // start does not look at the answer given to confirm, which was no here; the caller has to check
  // it before starting.
  u.start("D:\\Apps\\Vaultwick");
  ui.finishWork();
  EXPECT_EQ(removed, std::vector<std::string>{"D:\\Apps\\Vaultwick"});
  EXPECT_EQ(u.bar, 50);
  EXPECT_EQ(u.label, "Removing shortcuts and settings…");
  // The closing message appears only after the removal has run, and the window then closes once.
  EXPECT_EQ(ui.boxes.back(), "inform|Vaultwick Uninstall|Vaultwick has been removed from this computer.");
  EXPECT_EQ(ui.closed, 1);
}

}  // namespace
}  // namespace vw::setup
