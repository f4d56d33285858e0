// Stand-in for reg: a registry kept as JSON in the machine's state folder
// ("registry.json"), with the commands the restore tool gives:
//   reg load <key> <hive file>   reg unload <key>   reg query <key>
//   reg add <key> [/v <name>] [/t <type>] [/d <data>] [/f]
//   reg delete <key> [/v <name> | /va] [/f]
// Key paths compare without regard to case. A simulated hive file holds
// {"keys": {"<path below the hive>": {"<value>": {"type": "REG_DWORD",
// "data": "3"}}}}; any other file loads as an empty hive. Unloading keeps
// the changed hive in the state file under "hives" (by the hive file's
// path) and leaves the file itself as it was. Runs are recorded
// (tools/standin.h).
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "base/text.h"
#include "platform/pathmap.h"
#include "standin.h"

namespace {

using nlohmann::json;
using vw::EqualFoldAscii;
using vw::HasPrefix;
using vw::ToLowerAscii;

const char* const kNotFound = "ERROR: The system was unable to find the specified registry key or value.\n";

std::string statePath() { return standin::stateDir() + "/registry.json"; }

json load() {
  bool ok = false;
  std::string text = standin::readFile(statePath(), &ok);
  json j = ok ? json::parse(text, nullptr, false) : json::object();
  if (j.is_discarded() || !j.is_object()) j = json::object();
  for (const char* k : {"keys", "mounts", "hives"}) {
    if (!j.contains(k) || !j[k].is_object()) j[k] = json::object();
  }
  return j;
}

void save(const json& j) {
  standin::mkdirs(standin::stateDir());
  std::ofstream(statePath(), std::ios::binary | std::ios::trunc) << j.dump(2);
}

std::string trimKey(std::string k) {
  while (!k.empty() && k.back() == '\\') k.pop_back();
  return k;
}

// The stored spelling of a key, "" when it is not stored itself.
std::string findKey(const json& keys, const std::string& key) {
  for (auto it = keys.begin(); it != keys.end(); ++it) {
    if (EqualFoldAscii(it.key(), key)) return it.key();
  }
  return "";
}

bool under(const std::string& key, const std::string& parent) {
  return key.size() > parent.size() && HasPrefix(ToLowerAscii(key), ToLowerAscii(parent) + "\\");
}

bool exists(const json& keys, const std::string& key) {
  for (auto it = keys.begin(); it != keys.end(); ++it) {
    if (EqualFoldAscii(it.key(), key) || under(it.key(), key)) return true;
  }
  return false;
}

std::string option(int argc, char** argv, const char* name, bool* present = nullptr) {
  for (int i = 3; i < argc; ++i) {
    if (EqualFoldAscii(argv[i], name)) {
      if (present) *present = true;
      return i + 1 < argc ? argv[i + 1] : "";
    }
  }
  if (present) *present = false;
  return "";
}

bool flag(int argc, char** argv, const char* name) {
  for (int i = 3; i < argc; ++i)
    if (EqualFoldAscii(argv[i], name)) return true;
  return false;
}

int done() {
  std::printf("The operation completed successfully.\n");
  return 0;
}

int fail(const char* text) {
  std::fputs(text, stdout);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  int code = 0;
  if (standin::recordAndScript("reg", argc, argv, &code)) return code;
  if (argc < 3) return fail("ERROR: Invalid syntax.\nType \"REG /?\" for usage.\n");
  const std::string op = ToLowerAscii(argv[1]);
  const std::string key = trimKey(argv[2]);
  json reg = load();
  json& keys = reg["keys"];

  if (op == "load") {
    if (argc < 4) return fail("ERROR: Invalid syntax.\n");
    for (auto it = reg["mounts"].begin(); it != reg["mounts"].end(); ++it) {
      if (EqualFoldAscii(it.key(), key))
        return fail("ERROR: The process cannot access the file because it is being used by another process.\n");
    }
    auto host = vw::platform::HostPath(argv[3]);
    struct stat st;
    if (!host || ::stat(host->c_str(), &st) != 0 || !S_ISREG(st.st_mode))
      return fail("ERROR: The system cannot find the file specified.\n");
    json hive = json::parse(standin::readFile(*host), nullptr, false);
    keys[key] = json::object();
    if (hive.is_object() && hive.contains("keys") && hive["keys"].is_object()) {
      for (auto it = hive["keys"].begin(); it != hive["keys"].end(); ++it) {
        keys[key + "\\" + trimKey(it.key())] = it.value();
      }
    }
    reg["mounts"][key] = argv[3];
    save(reg);
    return done();
  }
  if (op == "unload") {
    std::string mount;
    for (auto it = reg["mounts"].begin(); it != reg["mounts"].end(); ++it)
      if (EqualFoldAscii(it.key(), key)) mount = it.key();
    if (mount.empty()) return fail("ERROR: The parameter is incorrect.\n");
    json hive = json::object();
    json kept = json::object();
    for (auto it = keys.begin(); it != keys.end(); ++it) {
      if (under(it.key(), mount)) hive[it.key().substr(mount.size() + 1)] = it.value();
      else if (!EqualFoldAscii(it.key(), mount)) kept[it.key()] = it.value();
    }
    reg["hives"][reg["mounts"][mount].get<std::string>()] = {{"keys", hive}};
    reg["keys"] = kept;
    reg["mounts"].erase(mount);
    save(reg);
    return done();
  }
  if (op == "query") {
    if (!exists(keys, key)) return fail(kNotFound);
    std::printf("\n%s\n", key.c_str());
    if (std::string k = findKey(keys, key); !k.empty()) {
      for (auto it = keys[k].begin(); it != keys[k].end(); ++it) {
        std::printf("    %s    %s    %s\n", it.key().c_str(), it.value().value("type", "").c_str(),
                    it.value().value("data", "").c_str());
      }
    }
    return 0;
  }
  if (op == "add") {
    std::string k = findKey(keys, key);
    if (k.empty()) {
      k = key;
      keys[k] = json::object();
    }
    bool named = false;
    std::string name = option(argc, argv, "/v", &named);
    if (named || flag(argc, argv, "/ve")) {
      std::string type = option(argc, argv, "/t");
      keys[k][name] = {{"type", type.empty() ? "REG_SZ" : type}, {"data", option(argc, argv, "/d")}};
    }
    save(reg);
    return done();
  }
  if (op == "delete") {
    bool named = false;
    std::string name = option(argc, argv, "/v", &named);
    std::string k = findKey(keys, key);
    if (flag(argc, argv, "/va")) {
      if (!exists(keys, key)) return fail(kNotFound);
      keys[k.empty() ? key : k] = json::object();
    } else if (named) {
      if (k.empty() || !keys[k].contains(name)) return fail(kNotFound);
      keys[k].erase(name);
    } else {
      if (!exists(keys, key)) return fail(kNotFound);
      json kept = json::object();
      for (auto it = keys.begin(); it != keys.end(); ++it) {
        if (!EqualFoldAscii(it.key(), key) && !under(it.key(), key)) kept[it.key()] = it.value();
      }
      reg["keys"] = kept;
    }
    save(reg);
    return done();
  }
  return fail("ERROR: Invalid syntax.\nType \"REG /?\" for usage.\n");
}
