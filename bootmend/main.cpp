// bootmend: the console restore tool of the recovery medium.
#include <cstring>
#include <iostream>

#include "base/clock.h"
#include "bootmend/console.h"
#include "bootmend/menu.h"
#include "platform/disks.h"
#include "platform/heap.h"

// The version is answered before any console or menu is set up. The menu keeps a reference to con,
// so con is declared first and outlives it.
int main(int argc, char** argv) {
  vw::platform::LimitHeaps();
  if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
    std::cout << vw::bootmend::kVersion << "\n";
    return 0;
  }
  vw::bootmend::Console con(std::cin, std::cout, vw::platform::SetConsoleEcho);
  vw::bootmend::Menu menu(con, vw::systemClock(), vw::bootmend::RealSleep);
  return menu.Run();
}
