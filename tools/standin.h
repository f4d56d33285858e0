// Shared by the stand-ins of the programs the restore tool and the recovery
// builder start (diskpart, reg, bcdboot, drvload, wpeutil, copype,
// MakeWinPEMedia, bootsect).
//
// Every run is recorded as one JSON line {"program": argv[0], "args": [...]}
// in "<tool>.runs" in the machine's state folder. A script "<tool>.json"
// there can answer instead of the real work, to inject failures:
//   {"rules": [{"match": "...", "output": "...", "exit": 1}]}
// The first rule whose "match" occurs in argv[0] and the arguments (one a
// line) waits "sleep_ms" (when given), prints "output" and exits with
// "exit".
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "base/text.h"

namespace standin {

inline std::string stateDir() {
  const char* s = std::getenv("VW_MACHINE_STATE");
  return s ? s : "";
}

inline void mkdirs(const std::string& dir) {
  for (size_t i = 1; i <= dir.size(); ++i) {
    if (i == dir.size() || dir[i] == '/') (void)::mkdir(dir.substr(0, i).c_str(), 0755);
  }
}

inline std::string readFile(const std::string& path, bool* ok = nullptr) {
  std::ifstream in(path, std::ios::binary);
  if (ok) *ok = static_cast<bool>(in);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Records the run; returns true with *code set when a rule answered.
inline bool recordAndScript(const std::string& tool, int argc, char** argv, int* code) {
  const std::string dir = stateDir();
  if (dir.empty()) return false;
  mkdirs(dir);
  nlohmann::json args = nlohmann::json::array();
  std::string joined = std::string(argv[0]) + "\n";
  for (int i = 1; i < argc; ++i) {
    args.push_back(vw::Utf8Valid(argv[i]));
    joined += std::string(argv[i]) + "\n";
  }
  nlohmann::json rec = {{"program", vw::Utf8Valid(argv[0])}, {"args", args}};
  std::ofstream(dir + "/" + tool + ".runs", std::ios::app) << rec.dump() << "\n";
  bool ok = false;
  std::string text = readFile(dir + "/" + tool + ".json", &ok);
  if (!ok) return false;
  auto script = nlohmann::json::parse(text, nullptr, false);
  if (script.is_discarded() || !script.is_object() || !script.contains("rules") || !script["rules"].is_array())
    return false;
  for (const auto& r : script["rules"]) {
    if (!r.is_object()) continue;
    std::string match = r.value("match", "");
    if (match.empty() || joined.find(match) == std::string::npos) continue;
    if (int ms = r.value("sleep_ms", 0); ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    std::fputs(r.value("output", "").c_str(), stdout);
    std::fflush(stdout);
    *code = r.value("exit", 0);
    return true;
  }
  return false;
}

}  // namespace standin
