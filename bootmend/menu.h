// The restore tool's menu and its entries: restore a disk image, connect a
// network share, load a driver, command prompt, restart, shut down.
#pragma once

#include <chrono>

#include "base/clock.h"
#include "bootmend/console.h"
#include "bootmend/restore.h"

namespace vw::bootmend {

class Menu {
 public:
  // clock measures the restore; sleep waits between tries and after
  // partitioning.
  Menu(Console& con, const Clock& clock, Sleeper sleep) : con_(con), clock_(clock), sleep_(std::move(sleep)) {}

  // Shows the menu until the user restarts or shuts down the computer (or
  // the console's input ends); the program's exit code.
  int Run();

  // The entries, each returning to the menu unless it ends the program
  // (true).
  bool Restore();
  void ConnectShare();
  void LoadDriver();

 private:
  Console& con_;
  const Clock& clock_;
  Sleeper sleep_;
};

}  // namespace vw::bootmend
