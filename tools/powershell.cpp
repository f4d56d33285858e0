// Stand-in for Windows PowerShell: reads its commands from standard input
// and answers as the machine's state folder scripts it.
//
// Every run keeps what it received in the state folder: "powershell.input"
// (standard input, byte for byte) and "powershell.args" (one argument a
// line). The answer comes from "powershell.json" there:
//   {"rules": [{"match": "Get-Disk", "output": "...", "exit": 0, "echo": false}],
//    "output": "", "exit": 0, "echo": false}
// The first rule whose "match" occurs in the input answers; otherwise the
// top-level members do. "echo" writes the input back before the output. No
// script: no output, exit status 0.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

int main(int argc, char** argv) {
  std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  const char* state = std::getenv("VW_MACHINE_STATE");
  nlohmann::json answer = nlohmann::json::object();
  if (state && *state) {
    std::string dir = state;
    std::ofstream(dir + "/powershell.input", std::ios::binary | std::ios::trunc) << input;
    std::ofstream args(dir + "/powershell.args", std::ios::binary | std::ios::trunc);
    for (int i = 1; i < argc; ++i) args << argv[i] << '\n';
    std::ifstream in(dir + "/powershell.json", std::ios::binary);
    if (in) {
      std::stringstream ss;
      ss << in.rdbuf();
      answer = nlohmann::json::parse(ss.str(), nullptr, false);
      if (answer.is_discarded() || !answer.is_object()) {
        std::fprintf(stderr, "powershell stand-in: %s/powershell.json is not a JSON object\n", state);
        return 1;
      }
    }
  }
  nlohmann::json chosen = answer;
  if (auto it = answer.find("rules"); it != answer.end() && it->is_array()) {
    for (const auto& r : *it) {
      if (r.is_object() && r.value("match", "") != "" && input.find(r.value("match", "")) != std::string::npos) {
        chosen = r;
        break;
      }
    }
  }
  if (chosen.value("echo", false)) std::cout << input;
  std::cout << chosen.value("output", "");
  std::cout.flush();
  return chosen.value("exit", 0);
}
