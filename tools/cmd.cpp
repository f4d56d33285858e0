// Stand-in for cmd.exe: "cmd.exe /C <line>" runs the line with /bin/sh -c.
// Without "/C" it is the command prompt: it reads lines from its input,
// runs each with /bin/sh -c, and ends at "exit" (any case) or the end of
// its input.
//
// The line is taken exactly as it was given after "/C" (the runner passes it
// as one argument; further arguments are joined with blanks, as a command
// line would hold them). The last line received is kept in the machine's
// state folder as "cmd.last" for tests.
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
  int i = 1;
  // Switches before /C (/D, /Q, /S...) change nothing here.
  while (i < argc && argv[i][0] == '/' && std::string(argv[i]) != "/C" && std::string(argv[i]) != "/c") ++i;
  if (i >= argc) {
    std::printf("Microsoft Windows [Version 10.0.19045]\n\n");
    std::string typed;
    for (;;) {
      std::printf("X:\\windows\\system32>");
      std::fflush(stdout);
      if (!std::getline(std::cin, typed)) break;
      std::string word = typed.substr(0, typed.find_first_of(" \t\r"));
      for (auto& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (word == "exit") break;
      if (!typed.empty()) (void)std::system(typed.c_str());
      std::printf("\n");
    }
    return 0;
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
