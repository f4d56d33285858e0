// The disk-image chain record: the file "chain.json" in each chain folder,
// and the folder layout around it.
//
// A job's folder holds "chains", one folder per chain named by the chain's
// id (its start in local time, "20261216-132000"); each chain folder holds
// "chain.json" and one image file per imaged drive ("C.wim"). The record is
// written by the image job and read by the console, the image check and the
// restore tool, which compiles this file on its own: it depends on base and
// the platform's file facade only.
//
// A chain file read from a backup drive is outside input. It is read up to
// kMaxChainBytes and a nesting depth of kMaxChainDepth, and it counts as a
// chain only when it decodes fully, names the format "vaultwick-image-1",
// and every drive letter in it (the chain's volumes, each version's index
// keys and volume letters) is one upper-case letter A to Z with each image
// file named by its letter and ".wim". Nothing else is a chain: no file name
// is ever built from a letter that was not checked.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/timeval.h"

namespace vw::image {

inline constexpr const char* kChainFormat = "vaultwick-image-1";
inline constexpr const char* kChainsFolder = "chains";
inline constexpr const char* kChainFile = "chain.json";
// Largest chain file read, and deepest nesting accepted in it.
inline constexpr size_t kMaxChainBytes = 8u << 20;
inline constexpr int kMaxChainDepth = 16;

// One partition of the system disk. JSON keys in member order; "gpt",
// "letter", "fs" and "label" left out when empty, "mbr" and "used" when 0,
// "boot", "system" and "active" when false.
struct PartInfo {
  int Number = 0;
  std::string Type;   // as Windows names it ("System", "Basic", "Recovery")
  std::string GPT;    // GPT partition type
  int MBR = 0;        // MBR partition type
  int64_t Size = 0;
  std::string Letter;  // without colon
  std::string FS;
  std::string Label;
  int64_t Used = 0;
  bool Boot = false;
  bool System = false;
  bool Active = false;
};

// The system disk and the computer it sits in.
struct DiskLayout {
  std::string Firmware;  // "UEFI" or "BIOS"
  std::string Style;     // "GPT" or "MBR"
  int64_t DiskSize = 0;
  std::string DiskModel;
  int DiskNumber = 0;
  std::vector<PartInfo> Partitions;
  std::string Maker;
  std::string Model;
  std::string OS;
  std::string Build;
};

// One imaged drive of a version. "label" left out when empty, "system" when
// false.
struct ImageVolume {
  std::string Letter;  // "C"
  std::string Wim;     // "C.wim"
  std::string Label;
  int64_t Size = 0;
  int64_t Used = 0;
  bool System = false;
};

struct ImageVersion {
  std::string Name;  // local "2026-12-16 13:20"; also the run's point
  Time Taken;        // JSON "time"
  std::map<std::string, int64_t> Index;  // letter -> image number in its file (from 1)
  int64_t Used = 0;
  int64_t Added = 0;
  std::optional<DiskLayout> Layout;  // left out when none
  std::vector<ImageVolume> Volumes;
};

struct ImageChain {
  std::string Format = kChainFormat;
  std::string ID;
  Time Created;
  std::string Computer;
  std::string Job;
  std::string JobID;
  std::vector<std::string> Volumes;  // upper-case letters, system drive first
  std::vector<ImageVersion> Versions;  // oldest first; the first is the full image

  // The chain's folder; kept in memory only.
  std::string Dir;

  // Writes "chain.json" in Dir: two-space indentation, through
  // "chain.json.tmp" (mode 0644) and a rename over the old file.
  Status save() const;
};

Json ToJSON(const PartInfo& p);
Json ToJSON(const DiskLayout& l);
Json ToJSON(const ImageVolume& v);
Json ToJSON(const ImageVersion& v);
Json ToJSON(const ImageChain& c);

// Decoding: member names match without regard to case, unknown members are
// ignored, a missing or null member keeps its zero value, and a member of
// the wrong type fails the whole record (its error names the member).
Result<DiskLayout> LayoutFromJSON(const Json& j);
// A chain record with every check of the header above.
Result<ImageChain> ChainFromJSON(const Json& j);
// Parses chain-file text (bounded as above) into a chain.
Result<ImageChain> ParseChain(std::string_view text);

// True for one upper-case letter A to Z.
bool ValidLetter(std::string_view s);

// The chain in one chain folder (its "chain.json", bounded as above), with
// Dir set to the folder.
Result<ImageChain> loadChain(const std::string& chainFolder);

// Every valid chain in the job folder's "chains", newest "created" first.
// Only real folders found by listing are looked at (a link is passed
// over); each chain carries the folder it was found in. A folder that can't
// be listed gives an empty list.
std::vector<ImageChain> loadChains(const std::string& jobFolder);

// False when arrays and objects in JSON text nest deeper than maxDepth
// (checked before parsing outside input; brackets inside strings don't
// count).
bool NestingWithin(std::string_view text, int maxDepth);

}  // namespace vw::image
