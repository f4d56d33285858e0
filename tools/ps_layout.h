// The PowerShell stand-in's answer to the disk-layout query (the script that
// asks Get-Partition for the system drive): the layout of the simulated
// computer's system disk, as ConvertTo-Json -Compress prints it.
//
// From the machine description:
//   "firmware": "UEFI" | "BIOS" (default "BIOS"),
//   "computer": {"manufacturer": "...", "model": "..."},
//   "os": {"caption": "...", "current_build": "..."},
//   "disks": [{"number": 0, "model": "...", "size": 512110190592,
//              "style": "GPT", "partitions": [{"number": 1, "type": "System",
//              "gpt": "{c12a7328-...}", "mbr": 0, "size": 104857600,
//              "letter": "C", "boot": false, "system": true,
//              "active": false}]}],
//   "layout_warning": "WARNING: ..." (a line printed before the object).
// A partition's letter is printed as the description writes it (a NUL
// included); a lettered partition's file system, label and used bytes come
// from the drive of that letter. Without a disk holding the system drive
// the answer is Get-Partition's error and exit status 1.
#pragma once

#include <cstdint>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "platform/drives.h"
#include "platform/machine.h"
#include "platform/winsys.h"

namespace ps_layout {

inline bool IsLayoutQuery(const std::string& input) {
  return input.find("Get-Partition -DriveLetter") != std::string::npos &&
         input.find("ConvertTo-Json") != std::string::npos;
}

inline std::string Str(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

inline int64_t Num(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}

inline bool Flag(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

// Prints the answer and returns the exit status.
inline int Answer() {
  auto m = vw::platform::CurrentMachine();
  const nlohmann::json& raw = m->raw;
  const std::string sys = vw::platform::systemDrive().substr(0, 1);
  const nlohmann::json* disk = nullptr;
  if (auto disks = raw.find("disks"); disks != raw.end() && disks->is_array()) {
    for (const auto& d : *disks) {
      auto parts = d.find("partitions");
      if (parts == d.end() || !parts->is_array()) continue;
      for (const auto& p : *parts) {
        if (vw::EqualFoldAscii(Str(p, "letter"), sys)) disk = &d;
      }
      if (disk) break;
    }
  }
  if (!disk) {
    std::cout << "Get-Partition : No MSFT_Partition objects found with property 'DriveLetter' equal to '" << sys
              << "'.  Verify the value of the property and retry.\n";
    return 1;
  }
  nlohmann::ordered_json parts = nlohmann::ordered_json::array();
  for (const auto& p : (*disk)["partitions"]) {
    std::string letter = Str(p, "letter");
    std::string fs, label;
    int64_t used = 0;
    if (!letter.empty() && letter[0] != '\0') {
      auto vi = vw::platform::volumeInfo(letter + ":\\");
      auto ds = vw::platform::diskSpace(letter + ":\\");
      fs = vi.fs;
      label = vi.label;
      if (ds.total >= 0 && ds.free >= 0) used = ds.total - ds.free;
    }
    nlohmann::ordered_json o;
    o["number"] = Num(p, "number");
    o["type"] = Str(p, "type");
    o["gpt"] = Str(p, "gpt");
    o["mbr"] = Num(p, "mbr");
    o["size"] = Num(p, "size");
    o["letter"] = letter;
    o["fs"] = fs;
    o["label"] = label;
    o["used"] = used;
    o["boot"] = Flag(p, "boot");
    o["system"] = Flag(p, "system");
    o["active"] = Flag(p, "active");
    parts.push_back(std::move(o));
  }
  auto member = [&](const char* key) {
    auto it = raw.find(key);
    return it != raw.end() && it->is_object() ? *it : nlohmann::json::object();
  };
  const nlohmann::json computer = member("computer"), os = member("os");
  nlohmann::ordered_json out;
  out["firmware"] = Str(raw, "firmware") == "UEFI" ? "UEFI" : "BIOS";
  out["style"] = Str(*disk, "style");
  out["disk_size"] = Num(*disk, "size");
  out["disk_model"] = Str(*disk, "model");
  out["disk_number"] = Num(*disk, "number");
  out["partitions"] = std::move(parts);
  out["maker"] = Str(computer, "manufacturer");
  out["model"] = Str(computer, "model");
  out["os"] = Str(os, "caption");
  out["build"] = Str(os, "current_build");
  if (std::string w = Str(raw, "layout_warning"); !w.empty()) std::cout << w << "\n";
  std::cout << out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
  return 0;
}

}  // namespace ps_layout
