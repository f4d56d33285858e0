// Stand-in for reg: the commands the restore tool gives, on the simulated
// computer's registry (platform/shell.h: "registry.json" in the state
// folder, key paths without the hive for the local machine, each an object
// of values; a REG_DWORD is a number, other types text):
//   reg load <key> <hive file>   reg unload <key>   reg query <key>
//   reg add <key> [/v <name>] [/t <type>] [/d <data>] [/f]
//   reg delete <key> [/v <name> | /va] [/f]
// Key paths compare without regard to case. A simulated hive file holds
// {"keys": {"<path below the hive>": {"<value>": ...}}}; any other file
// loads as an empty hive. Loaded hives are listed in the state folder's
// "reg-hives.json" ("mounts"); unloading keeps the changed hive there under
// "hives" (by the hive file's path) and leaves the file itself as it was.
// Runs are recorded (tools/standin.h).
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/text.h"
#include "base/winpath.h"
#include "platform/pathmap.h"
#include "platform/shell.h"
#include "platform/statefile.h"
#include "standin.h"

namespace {

using vw::EqualFoldAscii;
using vw::HasPrefix;
using vw::Json;
using vw::ToLowerAscii;

const char* const kNotFound = "ERROR: The system was unable to find the specified registry key or value.\n";
const char* const kHives = "reg-hives.json";

// The key as the registry file names it: without the local machine's hive.
std::string keyPath(std::string k) {
  while (!k.empty() && k.back() == '\\') k.pop_back();
  for (const char* hive : {"HKLM\\", "HKEY_LOCAL_MACHINE\\"}) {
    if (k.size() >= std::string(hive).size() && EqualFoldAscii(k.substr(0, std::string(hive).size()), hive)) {
      return k.substr(std::string(hive).size());
    }
  }
  return k;
}

// The stored spelling of a key, "" when it is not stored itself.
std::string findKey(const Json& keys, const std::string& key) {
  for (auto it = keys.begin(); it != keys.end(); ++it) {
    if (EqualFoldAscii(it.key(), key)) return it.key();
  }
  return "";
}

bool under(const std::string& key, const std::string& parent) {
  return key.size() > parent.size() && HasPrefix(ToLowerAscii(key), ToLowerAscii(parent) + "\\");
}

bool exists(const Json& keys, const std::string& key) {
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

// A failure that carries the text reg prints.
vw::Status refuse(const char* text) { return vw::Fail(std::string(text)); }

vw::Status run(int argc, char** argv) {
  const std::string op = ToLowerAscii(argv[1]);
  const std::string key = keyPath(argv[2]);

  if (op == "load") {
    if (argc < 4) return refuse("ERROR: Invalid syntax.\n");
    auto host = vw::platform::HostPath(argv[3]);
    struct stat st;
    if (!host || ::stat(host->c_str(), &st) != 0 || !S_ISREG(st.st_mode))
      return refuse("ERROR: The system cannot find the file specified.\n");
    Json hive = Json::parse(standin::readFile(*host), nullptr, false);
    VW_TRY(vw::platform::UpdateStateJSON(kHives, [&](Json& h) -> vw::Status {
      if (!h.contains("mounts") || !h["mounts"].is_object()) h["mounts"] = Json::object();
      if (!findKey(h["mounts"], key).empty())
        return refuse("ERROR: The process cannot access the file because it is being used by another process.\n");
      h["mounts"][key] = argv[3];
      return vw::Ok();
    }));
    return vw::platform::RegUpdate([&](Json& keys) -> vw::Status {
      keys[key] = Json::object();
      if (hive.is_object() && hive.contains("keys") && hive["keys"].is_object()) {
        for (auto it = hive["keys"].begin(); it != hive["keys"].end(); ++it) keys[key + "\\" + it.key()] = it.value();
      }
      return vw::Ok();
    });
  }
  if (op == "unload") {
    std::string mount, file;
    VW_TRY(vw::platform::UpdateStateJSON(kHives, [&](Json& h) -> vw::Status {
      if (!h.contains("mounts") || !h["mounts"].is_object()) h["mounts"] = Json::object();
      mount = findKey(h["mounts"], key);
      if (mount.empty()) return refuse("ERROR: The parameter is incorrect.\n");
      file = h["mounts"][mount].get<std::string>();
      h["mounts"].erase(mount);
      return vw::Ok();
    }));
    Json hive = Json::object();
    VW_TRY(vw::platform::RegUpdate([&](Json& keys) -> vw::Status {
      Json kept = Json::object();
      for (auto it = keys.begin(); it != keys.end(); ++it) {
        if (under(it.key(), mount)) hive[it.key().substr(mount.size() + 1)] = it.value();
        else if (!EqualFoldAscii(it.key(), mount)) kept[it.key()] = it.value();
      }
      keys = kept;
      return vw::Ok();
    }));
    return vw::platform::UpdateStateJSON(kHives, [&](Json& h) -> vw::Status {
      h["hives"][file] = {{"keys", hive}};
      return vw::Ok();
    });
  }
  return vw::platform::RegUpdate([&](Json& keys) -> vw::Status {
    std::string k = findKey(keys, key);
    if (op == "query") {
      if (!exists(keys, key)) return refuse(kNotFound);
      std::printf("\n%s\n", argv[2]);
      if (!k.empty() && keys[k].is_object()) {
        for (auto it = keys[k].begin(); it != keys[k].end(); ++it) {
          const bool dword = it.value().is_number();
          std::printf("    %s    %s    %s\n", it.key().c_str(), dword ? "REG_DWORD" : "REG_SZ",
                      dword ? it.value().dump().c_str() : it.value().get<std::string>().c_str());
        }
      }
      return vw::Ok();
    }
    if (op == "add") {
      if (k.empty()) {
        k = key;
        keys[k] = Json::object();
      }
      bool named = false;
      std::string name = option(argc, argv, "/v", &named);
      if (named || flag(argc, argv, "/ve")) {
        std::string type = vw::ToUpperAscii(option(argc, argv, "/t"));
        std::string data = option(argc, argv, "/d");
        if (type == "REG_DWORD") keys[k][name] = std::strtoul(data.c_str(), nullptr, 0);
        else keys[k][name] = data;
      }
      return vw::Ok();
    }
    if (op == "delete") {
      bool named = false;
      std::string name = option(argc, argv, "/v", &named);
      if (flag(argc, argv, "/va")) {
        if (!exists(keys, key)) return refuse(kNotFound);
        keys[k.empty() ? key : k] = Json::object();
      } else if (named) {
        if (k.empty() || !keys[k].contains(name)) return refuse(kNotFound);
        keys[k].erase(name);
      } else {
        if (!exists(keys, key)) return refuse(kNotFound);
        Json kept = Json::object();
        for (auto it = keys.begin(); it != keys.end(); ++it) {
          if (!EqualFoldAscii(it.key(), key) && !under(it.key(), key)) kept[it.key()] = it.value();
        }
        keys = kept;
      }
      return vw::Ok();
    }
    return refuse("ERROR: Invalid syntax.\nType \"REG /?\" for usage.\n");
  });
}

}  // namespace

int main(int argc, char** argv) {
  int code = 0;
  if (standin::recordAndScript("reg", argc, argv, &code)) return code;
  if (argc < 3) {
    std::printf("ERROR: Invalid syntax.\nType \"REG /?\" for usage.\n");
    return 1;
  }
  auto st = run(argc, argv);
  if (!st) {
    std::fputs(st.error().message().c_str(), stdout);
    return 1;
  }
  if (ToLowerAscii(argv[1]) != "query") std::printf("The operation completed successfully.\n");
  return 0;
}
