// Stand-in for cmd.exe: "cmd.exe /C <line>" runs the line with /bin/sh -c.
//
// The line is taken exactly as it was given after "/C" (the runner passes it
// as one argument; further arguments are joined with blanks, as a command
// line would hold them). The last line received is kept in the machine's
// state folder as "cmd.last" for tests.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
  int i = 1;
  // Switches before /C (/D, /Q, /S...) change nothing here.
  while (i < argc && argv[i][0] == '/' && std::string(argv[i]) != "/C" && std::string(argv[i]) != "/c") ++i;
  if (i >= argc) {
    std::fprintf(stderr, "cmd.exe stand-in: only \"/C <command line>\" is supported\n");
    return 1;
  }
  std::string line;
  for (int k = i + 1; k < argc; ++k) {
    if (k > i + 1) line += ' ';
    line += argv[k];
  }
  if (const char* state = std::getenv("VW_MACHINE_STATE"); state && *state) {
    std::ofstream(std::string(state) + "/cmd.last", std::ios::binary | std::ios::trunc) << line;
  }
  std::fflush(nullptr);
  execl("/bin/sh", "sh", "-c", line.c_str(), static_cast<char*>(nullptr));
  std::perror("cmd.exe stand-in: /bin/sh");
  return 1;
}
