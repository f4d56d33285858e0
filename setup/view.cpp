/*
 * Shows the install wizard and the uninstall progress in FLTK windows and keeps the widgets in
 * step with the models. Button presses go through act into the Wizard, and sync then copies the
 * model's state back to the widgets. Installing and removing run on a background thread that
 * reports by posting functions; WindowThread runs these on the window thread and then calls
 * afterEach, which redraws. FlUi gives the models their dialogs, threads and window.
 * toolkitDefaults has to run before a window is made, and joinAll before the WindowThread is
 * destroyed.
 */
#include "setup/view.h"

// Our headers first: Xlib, under the toolkit, defines Status as a macro.
#include "base/winpath.h"
#include "platform/pathmap.h"
#include "setup/wizard.h"

#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Check_Button.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_Group.H>
#include <FL/Fl_Input.H>
#include <FL/Fl_Native_File_Chooser.H>
#include <FL/Fl_Progress.H>
#include <FL/Fl_Text_Display.H>
#include <FL/fl_ask.H>
#include <FL/fl_draw.H>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#undef Status

namespace vw::setup {

namespace {

// Point sizes at 96 dots per inch.
constexpr int kBody = 12;       // 9 points
// Pixels are points times 96 / 72, cut to a whole number: 10 points make 13.3, so 13, and 13
// points make 17.3, so 17.
constexpr int kLarge = 13;      // 10 points
constexpr int kHeadline = 17;   // 13 points
const Fl_Color kTitleBlue = fl_rgb_color(0x17, 0x47, 0xA6);
const Fl_Color kRule = fl_rgb_color(0xD6, 0xDC, 0xE6);
const Fl_Color kFooterGrey = fl_rgb_color(0x8C, 0x94, 0xA0);
const Fl_Color kNoteGrey = fl_rgb_color(0x5A, 0x65, 0x78);

// Windows line ends as the toolkit draws them.
std::string lf(const std::string& text) {
  std::string out;
  for (char c : text) {
    // Only the carriage return is dropped, so "a\r\nb" becomes "a\nb".
    if (c != '\r') out += c;
  }
  return out;
}

// Work from the background thread, run on the window thread in order.
class WindowThread {
 public:
  // May be called from any thread. The lock is released before awake, so the window thread doesn't
  // wake up only to wait for it. Fl::awake has the toolkit call wake on the thread that runs the
  // event loop.
  void post(std::function<void()> fn) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      queue_.push_back(std::move(fn));
    }
    Fl::awake(&WindowThread::wake, this);
  }
  // Call this from the window thread only, as threads_ has no lock. What is started here must be
  // joined with joinAll, because destroying a std::thread that is still joinable ends the program.
  void background(std::function<void()> work) { threads_.emplace_back(std::move(work)); }
  void joinAll() {
    for (auto& t : threads_) t.join();
    threads_.clear();
  }
  // Runs on the window thread after each posted function; both windows put their sync here, so
  // changes posted to a model reach the widgets.
  std::function<void()> afterEach;

 private:
  static void wake(void* self) { static_cast<WindowThread*>(self)->runQueued(); }
  // One wake empties the whole queue, so a later wake may find nothing and simply returns. Each
  // function is taken out under the lock but called without it, because it may post more work or
  // open a dialog whose own event loop enters runQueued again.
  void runQueued() {
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (queue_.empty()) break;
        fn = std::move(queue_.front());
        queue_.pop_front();
      }
      fn();
      if (afterEach) afterEach();
    }
  }
  std::mutex mu_;  // guards queue_
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
};

// The models' access to dialogs, threads and the window. window stays null until the view has made
// one; dialogs work before that, and closeWindow then does nothing.
class FlUi : public UiHost {
 public:
  explicit FlUi(WindowThread& wt) : wt_(wt) {}
  void warn(const std::string& title, const std::string& text) override {
    fl_message_title(title.c_str());
    fl_message_icon()->label("!");
    // The toolkit reads its first argument as a printf format, so the text goes in through "%s"; a
    // percent sign in a folder name would otherwise be taken as a conversion.
    fl_alert("%s", lf(text).c_str());
  }
  bool askYesNo(const std::string& title, const std::string& text) override {
    fl_message_title(title.c_str());
    fl_message_icon()->label("?");
    // Escape answers No, Enter Yes.
    return fl_choice("%s", "&No", "&Yes", nullptr, lf(text).c_str()) == 1;
  }
  void inform(const std::string& title, const std::string& text) override {
    fl_message_title(title.c_str());
    fl_message_icon()->label("i");
    fl_message("%s", lf(text).c_str());
  }
  std::optional<std::string> chooseFolder(const std::string& title, const std::string& start) override {
    Fl_Native_File_Chooser chooser(Fl_Native_File_Chooser::BROWSE_DIRECTORY);
    chooser.title(title.c_str());
    auto host = platform::HostPath(start);
    if (host) chooser.directory(host->c_str());
    // show answers 0 only when a folder was picked. Cancelling (1) and an error (-1) both end as
    // no choice, and so does a folder that has no Windows path.
    if (chooser.show() != 0 || !chooser.filename()) return std::nullopt;
    std::string win = platform::WindowsPath(chooser.filename());
    if (win.empty()) return std::nullopt;
    return win;
  }
  void background(std::function<void()> work) override { wt_.background(std::move(work)); }
  void post(std::function<void()> fn) override { wt_.post(std::move(fn)); }
  void closeWindow() override {
    // Fl::run returns once no window is shown, so hiding this one is what ends the event loop.
    if (window) window->hide();
  }
  Fl_Window* window = nullptr;

 private:
  WindowThread& wt_;
};

// The program's icon, drawn: a shield-blue tile with a white vault door.
class Icon : public Fl_Box {
 public:
  Icon(int x, int y, int w, int h) : Fl_Box(x, y, w, h) {}
  void draw() override {
    fl_color(kTitleBlue);
    fl_rectf(x() + 2, y() + 2, w() - 4, h() - 4);
    fl_color(FL_WHITE);
    fl_line_style(FL_SOLID, 3);
    fl_arc(x() + 10, y() + 10, w() - 20, h() - 20, 0, 360);
    fl_line(x() + w() / 2, y() + 16, x() + w() / 2, y() + h() - 16);
    fl_line(x() + 16, y() + h() / 2, x() + w() - 16, y() + h() / 2);
    // The line style is shared by all drawing, so the default is put back for the widgets drawn
    // next.
    fl_line_style(0);
  }
};

// A new widget joins the group that is open at that moment, and the group later deletes it, so
// callers don't free the result.
Fl_Box* label(int x, int y, int w, int h, int size = kBody, Fl_Font font = FL_HELVETICA) {
  auto* b = new Fl_Box(x, y, w, h);
  b->align(FL_ALIGN_LEFT | FL_ALIGN_TOP | FL_ALIGN_INSIDE | FL_ALIGN_WRAP);
  b->labelsize(size);
  b->labelfont(font);
  b->box(FL_NO_BOX);
  return b;
}

void setLabel(Fl_Widget* w, const std::string& text) {
  // copy_label keeps a copy of its own, so temporary strings may be passed. Equal text is skipped
  // because sync comes here after every action, mostly with nothing new.
  if (!w->label() || text != w->label()) w->copy_label(text.c_str());
}

void showButton(Fl_Button* b, const Button& state) {
  setLabel(b, state.text);
  state.visible ? b->show() : b->hide();
  state.enabled ? b->activate() : b->deactivate();
}

Fl_Text_Display* textBox(int x, int y, int w, int h) {
  auto* t = new Fl_Text_Display(x, y, w, h);
  t->buffer(new Fl_Text_Buffer());
  t->wrap_mode(Fl_Text_Display::WRAP_AT_BOUNDS, 0);
  t->textsize(kBody);
  t->scrollbar_align(FL_ALIGN_RIGHT);
  return t;
}

constexpr int kWidth = 640, kHeight = 470;
// Header: margins 22, 14, 18, 14 around the 48-pixel icon.
constexpr int kHeaderH = 14 + 48 + 14;
// Footer: margins 18, 10, 18, 12 around 28-pixel buttons.
constexpr int kButtonH = 28, kButtonW = 90;
constexpr int kFooterH = 10 + kButtonH + 12;
// Page area: margins 24, 16, 24, 10 between the two rules.
constexpr int kPageX = 24, kPageY = kHeaderH + 1 + 16, kPageW = kWidth - 48;
// Works out as 470 - 50 - 1 - 10 - 93 = 316 pixels, where 93 is kPageY (76 header, 1 rule, 16
// margin). Page content thus ends at 409, ten pixels above the lower rule at 419.
constexpr int kPageH = kHeight - kFooterH - 1 - 10 - kPageY;

// Owns the wizard's model and holds its widgets. Members are initialised in the order they are
// declared, so ui_ has to stay ahead of model_, which is handed a reference to it. The model's
// callbacks hold engine by reference, so the engine must outlive this object.
class WizardWindow {
 public:
  WizardWindow(Engine& engine, WindowThread& wt)
      : settings_(engine.settings()),
        ui_(wt),
        model_(engine.settings(), ui_,
               [&engine](const std::string& dir, bool desktop, const Progress& p, const Log& l) {
                 return engine.install(dir, desktop, p, l);
               },
               installedVersion(engine.settings()), defaultDir(engine.settings()), engine.carried(),
               [&engine](const std::string& program) { engine.system().launchAsUser(program); }) {
    build();
    // Set after build, since sync writes to the widgets that build creates.
    wt.afterEach = [this] { sync(); };
  }

  int run() {
    // show fills in the model for page 0 and sync copies that to the widgets, so the window
    // appears with its texts and buttons in place.
    model_.show(0);
    sync();
    win_->show();
    return Fl::run();
  }

 private:
  // Creates each widget once; later sync only shows, hides and refills them. New widgets go into
  // the group that is open, so each page() needs its end() before the next page starts, and
  // win_->end() comes last.
  void build() {
    const Settings& s = settings();
    title_ = model_.windowTitle();
    // The window keeps the pointer and not the text, so the title has to live in title_ as long as
    // the window does.
    win_ = new Fl_Double_Window(kWidth, kHeight, title_.c_str());
    win_->size_range(kWidth, kHeight);
    win_->labelsize(kBody);
    // Takes the place of the toolkit's default, which hides the window at once. The close box and
    // Escape now ask the model, and it refuses while an install is running.
    win_->callback([](Fl_Widget*, void* self) { static_cast<WizardWindow*>(self)->act([](Wizard& m) { m.onCancel(); }); },
                   this);
    ui_.window = win_;

    auto* header = new Fl_Box(0, 0, kWidth, kHeaderH);
    header->box(FL_FLAT_BOX);
    header->color(FL_WHITE);
    // The width is 640 - 22 - 18 - 48 - 8 = 544, so the text ends at 566, eight pixels before the
    // icon at 574.
    title = label(22, 14, kWidth - 22 - 18 - 48 - 8, 24, kHeadline, FL_HELVETICA_BOLD);
    title->labelcolor(kTitleBlue);
    subtitle = label(22, 14 + 24 + 2, kWidth - 22 - 18 - 48 - 8, 20);
    new Icon(kWidth - 18 - 48, 14, 48, 48);
    rule(kHeaderH);

    // Page 0: welcome.
    pages_[0] = page();
    headline_ = label(kPageX, kPageY, kPageW, 22, kLarge);
    welcome_ = label(kPageX, kPageY + 22, kPageW, kPageH - 22);
    pages_[0]->end();

    // Page 1: agreement.
    pages_[1] = page();
    agreement_ = textBox(kPageX, kPageY, kPageW, kPageH - 30);
    // The agreement doesn't change while the window is open, so it is loaded once here and sync
    // leaves it alone.
    agreement_->buffer()->text(lf(model_.agreementText()).c_str());
    accept_ = new Fl_Check_Button(kPageX, kPageY + kPageH - 24, kPageW, 24,
                                  "I &accept the terms of the License Agreement");
    accept_->labelsize(kBody);
    // The toolkit takes a plain function pointer, so the lambda can't capture this; the window
    // comes back through the void pointer given as second argument.
    accept_->callback([](Fl_Widget* w, void* self) {
      bool on = static_cast<Fl_Check_Button*>(w)->value();
      static_cast<WizardWindow*>(self)->act([on](Wizard& m) { m.setAccept(on); });
    }, this);
    pages_[1]->end();

    // Page 2: options.
    pages_[2] = page();
    int y = kPageY;
    setLabel(label(kPageX, y, kPageW, 20), model_.folderLabel());
    y += 24;
    dirEdit_ = new Fl_Input(kPageX, y, kPageW - kButtonW - 8, kButtonH);
    dirEdit_->textsize(kBody);
    // Every edit is reported, so the model already has the full path when Install is pressed, even
    // with the cursor still in the field.
    dirEdit_->when(FL_WHEN_CHANGED);
    dirEdit_->callback([](Fl_Widget* w, void* self) {
      std::string text = static_cast<Fl_Input*>(w)->value();
      // No sync is needed here, because the field already shows what was typed.
      static_cast<WizardWindow*>(self)->model_.setDirText(text);
    }, this);
    auto* browse = new Fl_Button(kPageX + kPageW - kButtonW, y, kButtonW, kButtonH, "B&rowse…");
    browse->labelsize(kBody);
    browse->callback([](Fl_Widget*, void* self) { static_cast<WizardWindow*>(self)->act([](Wizard& m) { m.onBrowse(); }); },
                     this);
    y += kButtonH + 6;
    auto* space = label(kPageX, y, kPageW, 20);
    setLabel(space, model_.spaceNeeded());
    space->labelcolor(kNoteGrey);
    y += 20 + 10;
    desktop_ = new Fl_Check_Button(kPageX, y, kPageW, 24, "Create a &Desktop shortcut");
    desktop_->labelsize(kBody);
    desktop_->callback([](Fl_Widget* w, void* self) {
      bool on = static_cast<Fl_Check_Button*>(w)->value();
      static_cast<WizardWindow*>(self)->act([on](Wizard& m) { m.setDesktop(on); });
    }, this);
    y += 26;
    auto* always = label(kPageX, y, kPageW, 20);
    always->label("A Start menu shortcut is always created.");
    always->labelcolor(kNoteGrey);
    label(kPageX, kPageY + kPageH - 20, kPageW, 20)->label("Click Install to start.");
    pages_[2]->end();

    // Page 3: progress.
    pages_[3] = page();
    status_ = label(kPageX, kPageY, kPageW, 20);
    bar_ = new Fl_Progress(kPageX, kPageY + 24, kPageW, 22);
    bar_->minimum(0);
    bar_->maximum(100);
    bar_->selection_color(fl_rgb_color(0x06, 0xB0, 0x25));
    logBox_ = textBox(kPageX, kPageY + 24 + 22 + 6, kPageW, kPageH - 24 - 22 - 6);
    pages_[3]->end();

    // Page 4: finish.
    pages_[4] = page();
    finTitle_ = label(kPageX, kPageY, kPageW, 22, kLarge, FL_HELVETICA_BOLD);
    finText_ = label(kPageX, kPageY + 24, kPageW, 80);
    launch_ = new Fl_Check_Button(kPageX, kPageY + 24 + 80 + 8, kPageW, 24);
    launch_->copy_label(model_.launchLabel().c_str());
    launch_->labelsize(kBody);
    launch_->callback([](Fl_Widget* w, void* self) {
      bool on = static_cast<Fl_Check_Button*>(w)->value();
      static_cast<WizardWindow*>(self)->act([on](Wizard& m) { m.setLaunch(on); });
    }, this);
    pages_[4]->end();

    const int footerY = kHeight - kFooterH;
    rule(footerY - 1);
    auto* publisher = label(18, footerY + 10, 300, kButtonH);
    publisher->align(FL_ALIGN_LEFT | FL_ALIGN_INSIDE);
    setLabel(publisher, s.publisher);
    publisher->labelcolor(kFooterGrey);
    const int by = footerY + 10;
    // Cancel stands at x 532, Next at 434 and Back at 344. Eight pixels part Cancel from Next,
    // while Back touches Next.
    cancel_ = button(kWidth - 18 - kButtonW, by, [](Wizard& m) { m.onCancel(); });
    next_ = button(kWidth - 18 - 2 * kButtonW - 8, by, [](Wizard& m) { m.onNext(); });
    back_ = button(kWidth - 18 - 3 * kButtonW - 8, by, [](Wizard& m) { m.onBack(); });
    win_->end();
  }

  // The group fills the space between the two rules, from 77 down 342 pixels to 419. It is
  // returned still open, so the caller adds the page's widgets and must then call end().
  Fl_Group* page() {
    auto* g = new Fl_Group(0, kHeaderH + 1, kWidth, kHeight - kHeaderH - kFooterH - 2);
    g->box(FL_NO_BOX);
    return g;
  }

  void rule(int y) {
    auto* line = new Fl_Box(0, y, kWidth, 1);
    line->box(FL_FLAT_BOX);
    line->color(kRule);
  }

  using Action = void (*)(Wizard&);
  // A toolkit callback gets a single pointer, so the window and the action travel together in one
  // object.
  struct ButtonAction {
    WizardWindow* self;
    Action action;
  };
  Fl_Button* button(int x, int y, Action action) {
    auto* b = new Fl_Button(x, y, kButtonW, kButtonH);
    b->labelsize(kBody);
    // Each entry is allocated on its own, so the address given to the button stays the same when
    // the vector grows.
    actions_.push_back(std::make_unique<ButtonAction>(ButtonAction{this, action}));
    b->callback([](Fl_Widget*, void* p) {
      auto* a = static_cast<ButtonAction*>(p);
      a->self->act(a->action);
    }, actions_.back().get());
    return b;
  }

  // f runs to its end first, including any dialog it opens; only then are the widgets brought up
  // to date.
  template <typename F>
  void act(F f) {
    f(model_);
    sync();
  }

  // Draws the model.
  void sync() {
    for (int i = 0; i < Wizard::kPages; ++i) i == model_.page ? pages_[i]->show() : pages_[i]->hide();
    setLabel(title, model_.title);
    setLabel(subtitle, model_.subtitle);
    showButton(back_, model_.back);
    showButton(next_, model_.next);
    showButton(cancel_, model_.cancel);
    setLabel(headline_, model_.welcomeHeadline());
    setLabel(welcome_, lf(model_.welcomeText()));
    accept_->value(model_.accept);
    // Setting the value also moves the cursor, so the field is written only when the model holds
    // something else, as after Browse.
    if (model_.dirText != dirEdit_->value()) dirEdit_->value(model_.dirText.c_str());
    desktop_->value(model_.desktop);
    setLabel(status_, model_.status);
    bar_->value(static_cast<float>(model_.bar));
    // The box was filled with converted text, so the log is converted before the two are compared;
    // with carriage returns left in they would differ every time.
    const std::string log = lf(model_.logText);
    if (log != logBox_->buffer()->text()) {
      logBox_->buffer()->text(log.c_str());
      // The whole text was replaced, so the view is moved to the end to keep the newest line
      // visible.
      logBox_->scroll(logBox_->buffer()->count_lines(0, logBox_->buffer()->length()), 0);
    }
    setLabel(finTitle_, model_.finTitle);
    setLabel(finText_, lf(model_.finText));
    launch_->value(model_.launch);
    model_.launchVisible ? launch_->show() : launch_->hide();
    win_->redraw();
  }

  const Settings& settings() const { return settings_; }

  Settings settings_;
  FlUi ui_;
  Wizard model_;
  std::string title_;
  Fl_Double_Window* win_ = nullptr;
  Fl_Box *title = nullptr, *subtitle = nullptr, *headline_ = nullptr, *welcome_ = nullptr;
  Fl_Group* pages_[Wizard::kPages] = {};
  Fl_Text_Display *agreement_ = nullptr, *logBox_ = nullptr;
  Fl_Check_Button *accept_ = nullptr, *desktop_ = nullptr, *launch_ = nullptr;
  Fl_Input* dirEdit_ = nullptr;
  Fl_Box *status_ = nullptr, *finTitle_ = nullptr, *finText_ = nullptr;
  Fl_Progress* bar_ = nullptr;
  Fl_Button *back_ = nullptr, *next_ = nullptr, *cancel_ = nullptr;
  std::vector<std::unique_ptr<ButtonAction>> actions_;
};

void toolkitDefaults() {
  Fl::lock();  // lets the background thread wake the window thread
  Fl::scheme("gtk+");
  Fl::background(0xF0, 0xF0, 0xF0);
  FL_NORMAL_SIZE = kBody;
  fl_message_font(FL_HELVETICA, kBody);
}

}  // namespace

int runWizard(Engine& engine) {
  toolkitDefaults();
  WindowThread wt;
  int rc = 0;
  {
    WizardWindow w(engine, wt);
    // Returns once the window is hidden. The model refuses to close while busy, and busy is
    // cleared by the job's last post, so the job has finished using the model before w is
    // destroyed.
    rc = w.run();
  }
  wt.joinAll();
  return rc;
}

int runUninstall(Engine& engine) {
  toolkitDefaults();
  const Settings& s = engine.settings();
  WindowThread wt;
  FlUi ui(wt);
  Uninstaller model(s, ui, [&engine](const std::string& folder, const Progress& p) { engine.uninstallFiles(folder, p); });
  // When the path can't be found, the empty string goes in; it isn't absolute, so folderFor
  // answers the default folder.
  const std::string folder = Uninstaller::folderFor(engine.system().selfPath().value_or(""), s);
  // Answering No ends here with exit code 0, before a thread or the progress window exists.
  if (!model.confirm()) return 0;

  const std::string title = model.title();
  Fl_Double_Window win(440, 150, title.c_str());
  win.callback([](Fl_Widget*, void*) {}, nullptr);  // closes when the removal has ended, not before
  Fl_Box* text = label(18, 16, 440 - 36, 24);
  // text belongs to win, which deletes it. bar is declared after win, so it is destroyed first and
  // takes itself out of the window.
  Fl_Progress bar(18, 16 + 24 + 8, 440 - 36, 22);
  bar.minimum(0);
  bar.maximum(100);
  bar.selection_color(fl_rgb_color(0x06, 0xB0, 0x25));
  win.end();
  ui.window = &win;
  auto sync = [&] {
    setLabel(text, model.label);
    bar.value(static_cast<float>(model.bar));
    win.redraw();
  };
  wt.afterEach = sync;
  sync();
  win.show();
  // Returns at once. The reports the job posts are handled inside Fl::run below, which ends when
  // the model calls closeWindow.
  model.start(folder);
  const int rc = Fl::run();
  wt.joinAll();
  return rc;
}

}  // namespace vw::setup
