// Stand-in for diskpart: "diskpart /s <script>" carries out a script against
// the simulated computer's disks (the machine description's "disks", see
// platform/disks.h): select disk, clean, convert gpt|mbr, create partition
// efi|msr|primary [size=<MiB>], format [quick] fs=<fs> [label="<label>"],
// active, assign letter=<X>, exit. A formatted partition is backed by an
// empty folder in the state folder ("volumes"); a lettered one becomes a
// drive of the computer for every program started afterwards. The changed
// disks are kept in the state folder's "disks.json". As diskpart does in a
// script, the first failing command ends the run with a non-zero exit code;
// what was done before it stays done. No real disk is touched. Runs are
// recorded (tools/standin.h); the last script run is kept in the state
// folder as "diskpart.last".
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "base/text.h"
#include "platform/machine.h"
#include "platform/pathmap.h"
#include "standin.h"

namespace {

using nlohmann::json;
using vw::HasPrefix;
using vw::ToLowerAscii;
namespace stdfs = std::filesystem;

// Runs a script line by line against a JSON copy of the machine's disks. main fills a Run from the
// machine description and the saved state, hands each trimmed line to command, and writes the
// disks back whether or not a line failed. command keeps the selected disk and partition in Run,
// and later lines act on them. A script therefore has to select a disk before it changes one,
// create a partition before it formats one, and format before it assigns a letter.
constexpr int64_t kMiB = int64_t{1} << 20;

// What a script run carries from line to line. Only disks and gone are saved at the end. The
// selection is held as indexes because adding a partition can move the elements of a JSON array,
// which would leave a kept pointer dangling.
struct Run {
  json disks = json::array();
  // Letters of cleaned volumes whose folder is not under volumes. They are carried over from
  // earlier runs through disks.json.
  json gone = json::array();
  // Letters that assign refuses. clean gives back those of the disk it wipes, so a script can use
  // them again.
  std::set<char> used;
  int disk = -1;  // index into disks
  int part = -1;  // index into the disk's partitions
  std::string volumes;
};

// Returns 1 so that a command can print and fail in one statement; main stops at the first
// non-zero result.
int failWith(const std::string& text) {
  std::printf("\n%s\n", text.c_str());
  return 1;
}

// key=value (value may be quoted) from a command's words.
std::string valueOf(const std::string& line, const std::string& key) {
  // The key is looked up in lower case but the value is cut from the original line, so label="My
  // Disk" keeps its capitals. A missing key and an empty value both give "".
  std::string low = ToLowerAscii(line);
  size_t at = low.find(key + "=");
  if (at == std::string::npos) return "";
  size_t i = at + key.size() + 1;
  // A quoted value may hold spaces. Without a closing quote it runs to the end of the line.
  if (i < line.size() && line[i] == '"') {
    size_t end = line.find('"', i + 1);
    return line.substr(i + 1, end == std::string::npos ? std::string::npos : end - i - 1);
  }
  size_t end = line.find(' ', i);
  return line.substr(i, end == std::string::npos ? std::string::npos : end - i);
}

// Guards the remove_all calls. The added slash matters: without it a sibling such as "volumes2/x"
// would pass as a folder of this program.
bool ownFolder(const Run& r, const std::string& host) { return !host.empty() && HasPrefix(host, r.volumes + "/"); }

// Carries out one line and returns 0 to go on or non-zero to end the run. The words are
// lower-cased for matching, while values whose case counts are read from the untouched line.
int command(Run& r, const std::string& line) {
  std::vector<std::string> words;
  for (auto& w : vw::Split(ToLowerAscii(line), " "))
    if (!w.empty()) words.push_back(w);
  if (words.empty() || words[0] == "rem") return 0;
  const std::string& verb = words[0];
  json* disk = r.disk >= 0 ? &r.disks[static_cast<size_t>(r.disk)] : nullptr;
  // No command selects an existing partition: only create sets r.part, so format, active and
  // assign act on the partition this run made last.
  json* part = disk && r.part >= 0 ? &(*disk)["partitions"][static_cast<size_t>(r.part)] : nullptr;

  if (verb == "select" && words.size() >= 3 && words[1] == "disk") {
    char* end = nullptr;
    long n = std::strtol(words[2].c_str(), &end, 10);
    for (size_t i = 0; i < r.disks.size(); ++i) {
      // The number is a field of the disk and need not equal its place in the array. The test on
      // end refuses words such as "1x".
      if (*end == '\0' && r.disks[i].value("number", -1) == n) {
        r.disk = static_cast<int>(i);
        // The old index belonged to another disk's partition list.
        r.part = -1;
        std::printf("\nDisk %ld is now the selected disk.\n", n);
        return 0;
      }
    }
    return failWith("The disk you specified is not valid.");
  }
  // Succeeds without a selected disk; the loop in main does the actual stopping.
  if (verb == "exit") return 0;
  if (!disk) return failWith("There is no disk selected. Please select a disk and try again.");
  json& parts = (*disk)["partitions"];
  // Indexing a missing key yields null, so it is made an array before it is looped over or added
  // to.
  if (!parts.is_array()) parts = json::array();

  if (verb == "clean") {
    for (const auto& p : parts) {
      std::string letter = p.value("letter", "");
      std::string host = p.value("host", "");
      if (!letter.empty()) r.used.erase(static_cast<char>(std::toupper(static_cast<unsigned char>(letter[0]))));
      // Folders under volumes are deleted with their contents. A lettered volume kept elsewhere is
      // left on the host and only its letter is noted in gone.
      if (ownFolder(r, host)) {
        std::error_code ec;
        stdfs::remove_all(host, ec);
      } else if (!letter.empty()) {
        r.gone.push_back(letter);
      }
    }
    parts = json::array();
    (*disk)["style"] = "RAW";
    // The index would otherwise point into the emptied list.
    r.part = -1;
    std::printf("\nDiskPart succeeded in cleaning the disk.\n");
    return 0;
  }
  if (verb == "convert" && words.size() >= 2 && (words[1] == "gpt" || words[1] == "mbr")) {
    // The style can only change while the disk has no partitions, so a used disk needs clean
    // first.
    if (!parts.empty()) return failWith("The specified disk is not convertible. CDROMs and DVDs are examples of disks that are not convertible.");
    (*disk)["style"] = vw::ToUpperAscii(words[1]);
    std::printf("\nDiskPart successfully converted the selected disk to %s format.\n", vw::ToUpperAscii(words[1]).c_str());
    return 0;
  }
  if (verb == "create" && words.size() >= 3 && words[1] == "partition") {
    const std::string kind = words[2];
    const bool gpt = disk->value("style", "") == "GPT";
    if ((kind == "efi" || kind == "msr") && !gpt)
      return failWith("The specified command or parameters are not supported on this system.");
    if (kind != "efi" && kind != "msr" && kind != "primary") return failWith("The arguments specified for this command are not valid.");
    // An MBR partition table has four primary entries. A disk still in RAW style falls under the
    // same limit here.
    if (!gpt && parts.size() >= 4) return failWith("There is not enough usable free space on specified disk(s) to create a volume.");
    int64_t usedBytes = kMiB;  // the first MiB stays free for alignment
    int number = 0;
    for (const auto& p : parts) {
      usedBytes += p.value("size", int64_t{0});
      // The next number is the highest plus one, which keeps numbers unique on the disk; format
      // builds folder names from them.
      number = std::max(number, p.value("number", 0));
    }
    int64_t free = disk->value("size", int64_t{0}) - usedBytes;
    std::string size = valueOf(line, "size");
    // Without size= the partition takes all that is left. A disk of 1000 MiB with partitions of
    // 100 and 16 MiB has 1000 - 1 - 116 = 883 MiB free.
    int64_t bytes = free;
    if (!size.empty()) {
      char* end = nullptr;
      long long mb = std::strtoll(size.c_str(), &end, 10);
      if (*end != '\0' || mb <= 0) return failWith("The arguments specified for this command are not valid.");
      bytes = mb * kMiB;
    }
    // Also catches a full disk when no size was given, since free is then zero or less.
    if (bytes <= 0 || bytes > free)
      return failWith("There is not enough usable free space on specified disk(s) to create a volume.");
    const char* type = kind == "efi" ? "System" : kind == "msr" ? "Reserved" : "Basic";
    parts.push_back({{"number", number + 1}, {"type", type}, {"size", bytes}});
    // The new partition becomes the selected one.
    r.part = static_cast<int>(parts.size()) - 1;
    std::printf("\nDiskPart succeeded in creating the specified partition.\n");
    return 0;
  }
  if (!part) return failWith("There is no partition selected.\nPlease select a partition and try again.");
  if (verb == "format") {
    std::string fs = valueOf(line, "fs");
    if (fs.empty()) fs = "ntfs";
    if (fs != "ntfs" && fs != "fat32" && fs != "exfat" && fs != "NTFS" && fs != "FAT32")
      return failWith("The file system specified is not valid.");
    std::string host = part->value("host", "");
    // A repeated format reuses the folder. Otherwise the name comes from the disk and partition
    // numbers, for example "disk0-part1".
    if (!ownFolder(r, host)) {
      host = r.volumes + "/disk" + std::to_string(disk->value("number", 0)) + "-part" +
             std::to_string(part->value("number", 0));
    }
    std::error_code ec;
    // Removing the folder first is what wipes the volume; the second call then leaves an empty
    // one.
    stdfs::remove_all(host, ec);
    stdfs::create_directories(host, ec);
    if (ec) return failWith("Virtual Disk Service error:\nThe volume could not be formatted.");
    (*part)["host"] = host;
    (*part)["fs"] = vw::ToUpperAscii(fs);
    (*part)["label"] = valueOf(line, "label");
    std::printf("\n  100 percent completed\n\nDiskPart successfully formatted the volume.\n");
    return 0;
  }
  if (verb == "active") {
    if (disk->value("style", "") == "GPT") return failWith("The selected disk is not a fixed MBR disk.");
    (*part)["active"] = true;
    std::printf("\nDiskPart marked the current partition as active.\n");
    return 0;
  }
  if (verb == "assign") {
    std::string letter = vw::ToUpperAscii(valueOf(line, "letter"));
    if (letter.size() != 1 || letter[0] < 'A' || letter[0] > 'Z')
      return failWith("The arguments specified for this command are not valid.");
    if (r.used.count(letter[0])) return failWith("The specified drive letter is not free to be assigned.");
    // The letter needs a folder behind it, and only format sets one for a partition made here.
    if (part->value("host", "").empty()) return failWith("The volume has no file system. Format it first.");
    r.used.insert(letter[0]);
    (*part)["letter"] = letter;
    std::printf("\nDiskPart successfully assigned the drive letter or mount point.\n");
    return 0;
  }
  return failWith("The arguments specified for this command are not valid.");
}

}  // namespace

int main(int argc, char** argv) {
  int code = 0;
  // Comes first, so a scripted answer replaces the whole run, argument checks included.
  if (standin::recordAndScript("diskpart", argc, argv, &code)) return code;
  std::printf("\nMicrosoft DiskPart version 10.0.19041.964\n\nOn computer: MINWINPC\n");
  if (argc < 3 || ToLowerAscii(argv[1]) != "/s") {
    std::printf("\nOnly \"diskpart /s <script file>\" is supported here.\n");
    return 87;
  }
  auto host = vw::platform::HostPath(argv[2]);
  bool ok = false;
  // ok stays false both when the path has no host path and when the file can't be read, so one
  // message covers both.
  std::string script = host ? standin::readFile(*host, &ok) : "";
  if (!ok) {
    std::printf("\nThe system cannot find the file specified.\n");
    return 2;
  }
  auto m = vw::platform::CurrentMachine();
  standin::mkdirs(m->stateDir);
  std::ofstream(m->stateDir + "/diskpart.last", std::ios::binary | std::ios::trunc) << script;
  Run r;
  r.volumes = m->stateDir + "/volumes";
  if (m->raw.contains("disks") && m->raw["disks"].is_array()) r.disks = m->raw["disks"];
  for (const auto& d : m->drives) r.used.insert(d.letter);
  bool haveState = false;
  // Parsing with exceptions off turns a missing or broken file into a value that is not an object,
  // and gone then starts empty.
  json state = json::parse(standin::readFile(m->stateDir + "/disks.json", &haveState), nullptr, false);
  if (haveState && state.is_object() && state.contains("gone") && state["gone"].is_array()) r.gone = state["gone"];

  int rc = 0;
  for (auto raw : vw::Split(script, "\n")) {
    std::string line = vw::TrimSpace(raw);
    rc = command(r, line);
    if (rc != 0 || ToLowerAscii(line) == "exit") break;
  }
  standin::mkdirs(m->stateDir);
  // Written after a failure too, so the commands before the failing one keep their effect.
  std::ofstream(m->stateDir + "/disks.json", std::ios::binary | std::ios::trunc)
      << json{{"disks", r.disks}, {"gone", r.gone}}.dump(2);
  if (rc == 0) std::printf("\nLeaving DiskPart...\n");
  return rc;
}
