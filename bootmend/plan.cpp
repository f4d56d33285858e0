/*
 * Works out the partitions of the target disk and writes them as a diskpart script. MakePlan
 * validates the version, orders the drives, reserves room for the boot partitions, sizes the
 * drives and then gives out letters. The order of Parts matters to its users: the boot partition
 * comes first and the last drive has size 0, which the script turns into a partition that fills
 * the disk. Sizes are in MiB inside the plan and in bytes in the image record.
 */
#include "bootmend/plan.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>

#include "base/text.h"

namespace vw::bootmend {

namespace {

constexpr int64_t kMiB = int64_t{1} << 20;
constexpr int64_t kTiB = int64_t{1} << 40;
// The largest drive size believed: 2^56 bytes (64 PiB) keeps every sum and
// product of the sizing far inside 64 bits.
constexpr int64_t kMaxDriveBytes = int64_t{1} << 56;

// The format must hold exactly two %s, one for each string.
std::string fmt(const char* f, const std::string& a, const std::string& b) {
  char buf[512];
  std::snprintf(buf, sizeof buf, f, a.c_str(), b.c_str());
  return buf;
}

// The least size a drive may get, in MiB.
int64_t need(const image::ImageVolume& v) { return v.Used * 11 / 10 / kMiB + 2048; }

}  // namespace

std::string gb(int64_t bytes) {
  char buf[64];
  if (bytes >= kTiB) {
    std::snprintf(buf, sizeof buf, "%.1f TB", static_cast<double>(bytes) / static_cast<double>(kTiB));
  } else {
    std::snprintf(buf, sizeof buf, "%.1f GB", static_cast<double>(bytes) / static_cast<double>(int64_t{1} << 30));
  }
  return buf;
}

// The label ends up between double quotes on one line of the diskpart script, where a quote would
// end it early and a line feed would start a new command. Bytes from 0x80 up are kept, so accented
// letters survive.
std::string cleanLabel(const std::string& label) {
  std::string out;
  for (char c : label) {
    if (c == '"' || static_cast<unsigned char>(c) < 0x20) continue;
    out += c;
  }
  return std::string(Utf8Cut(out, 32));
}

// The bounds checked here are what keeps the later arithmetic from overflowing: 2^56 * 11 is still
// below 2^60. A version without a Windows drive passes.
Status CheckVersion(const image::ImageVersion& version) {
  std::set<std::string> seen;
  int systems = 0;
  auto sane = [](int64_t n) { return n >= 0 && n <= kMaxDriveBytes; };
  for (const auto& v : version.Volumes) {
    if (!seen.insert(v.Letter).second) return Fail("drive " + v.Letter + ": appears twice in this image");
    if (v.System) ++systems;
    if (!sane(v.Size) || !sane(v.Used)) return Fail("drive " + v.Letter + ": has an impossible size in this image");
  }
  if (systems > 1) return Fail("this image has more than one Windows drive");
  if (!sane(version.Used)) return Fail("this image has an impossible size");
  return Ok();
}

Result<Plan> MakePlan(int64_t diskSize, const std::string& firmware, const std::string& letters,
                      const image::ImageVersion& version) {
  if (version.Volumes.empty()) return Fail("this image has no drives");
  // Must come before any sizing, which relies on these limits.
  VW_TRY(CheckVersion(version));
  if (diskSize < 0) diskSize = 0;

  std::vector<image::ImageVolume> drives = version.Volumes;
  std::map<std::string, int> partOf;
  if (version.Layout) {
    for (const auto& p : version.Layout->Partitions) {
      // Recorded letters are trimmed and put in upper case before they serve as keys; blank ones
      // are left out.
      std::string l = ToUpperAscii(TrimSpace(p.Letter));
      if (!l.empty()) partOf[l] = p.Number;
    }
  }
  // Two drives with known partition numbers keep their order on the source disk. If either number
  // is unknown, the Windows drive goes first, and then a known drive before an unknown one.
  std::stable_sort(drives.begin(), drives.end(), [&](const image::ImageVolume& a, const image::ImageVolume& b) {
    auto pa = partOf.find(a.Letter), pb = partOf.find(b.Letter);
    bool ina = pa != partOf.end(), inb = pb != partOf.end();
    if (ina && inb) return pa->second < pb->second;
    if (a.System != b.System) return a.System;
    return ina && !inb;
  });

  Plan plan;
  plan.Firmware = firmware;
  int64_t overhead = 0, usable = diskSize;
  if (firmware == "UEFI") {
    plan.Parts.push_back({"esp", 300, "", "fat32", "System", std::nullopt, 0});
    plan.Parts.push_back({"msr", 16, "", "", "", std::nullopt, 0});
    // The two boot parts take 300 + 16 = 316 MiB; the other 8 MiB are spare. The BIOS case below
    // likewise reserves 500 + 8.
    overhead = 324;
  } else {
    // An MBR disk has four primary partitions and the boot partition takes one.
    if (drives.size() > 3) {
      return Fail("a BIOS (MBR) disk can hold at most 3 restored drives; restore on a UEFI computer instead");
    }
    plan.Parts.push_back({"sysres", 500, "", "ntfs", "System Reserved", std::nullopt, 0});
    overhead = 508;
    // MBR counts sectors in 32 bits, which at 512 bytes each reaches 2^41 bytes (2 TiB).
    if (diskSize > (int64_t{1} << 41)) {
      plan.Notes.push_back(
          "This computer started in BIOS mode, which can use only 2 TB of this disk. Start the USB in UEFI mode to "
          "use all of it.");
      usable = int64_t{1} << 41;
    }
  }
  const int64_t available = usable / kMiB - overhead;

  int64_t totalRecorded = 0, totalNeed = 0;
  for (const auto& d : drives) {
    totalRecorded += d.Size / kMiB;
    totalNeed += need(d);
  }
  if (totalNeed > available) {
    return Fail(fmt("the target disk is too small: %s needed, %s available", gb((totalNeed + overhead) * kMiB),
                    gb(usable)));
  }

  std::vector<int64_t> sizes(drives.size(), 0);
  int64_t others = 0;
  for (size_t i = 0; i < drives.size(); ++i) {
    // Data drives are sized first; the Windows drive gets what they leave. If the recorded sizes
    // exceed the room, each is scaled down: with 1000 GB recorded and 500 GB available, a 600 GB
    // drive gets 300 GB.
    if (drives[i].System) continue;
    int64_t mb = drives[i].Size / kMiB;
    if (totalRecorded > available) {
      // Both factors stay below 2^44, so the product fits in 128 bits.
      mb = static_cast<int64_t>(static_cast<__int128>(mb) * available / totalRecorded);
    }
    // A drive gets no less than its used space plus 10 percent and 2 GiB: 100 GiB used needs 112
    // GiB.
    mb = std::max(mb, need(drives[i]));
    sizes[i] = mb;
    others += mb;
  }
  bool hasSystem = false;
  for (size_t i = 0; i < drives.size(); ++i) {
    if (!drives[i].System) continue;
    hasSystem = true;
    sizes[i] = available - others;
    // The total above can fit and this still fail, since data drives may keep more than they need.
    // With 300 GiB available and a data drive of 190 GiB, 110 GiB remain, too few for a Windows
    // drive that needs 112.
    if (sizes[i] < need(drives[i])) {
      return Fail(fmt("the target disk is too small for drive %s: (needs %s)", drives[i].Letter,
                      gb(need(drives[i]) * kMiB)));
    }
  }
  if (!hasSystem) {
    plan.Notes.push_back("This image has no Windows drive; the restored disk will not start Windows by itself.");
  }

  size_t next = 0;
  // Hands out each letter once, in order. When none is left it returns "", which the check at the
  // end turns into an error.
  auto takeLetter = [&]() -> std::string {
    if (next >= letters.size()) return "";
    return std::string(1, letters[next++]);
  };
  // The front part is "esp" or "sysres", so the boot partition gets the most preferred letter;
  // doRestore passes this letter to bcdboot.
  plan.Parts.front().Letter = takeLetter();
  for (size_t i = 0; i < drives.size(); ++i) {
    PlannedPart part;
    part.Kind = "vol";
    // The last drive takes the rest of the disk, which also absorbs the rounding of the sizes.
    part.SizeMB = i + 1 == drives.size() ? 0 : sizes[i];
    part.Letter = takeLetter();
    part.FS = "ntfs";
    part.Label = drives[i].Label.empty() && drives[i].System ? "Windows" : drives[i].Label;
    part.Vol = drives[i];
    auto idx = version.Index.find(drives[i].Letter);
    // Without a positive image number there is nothing to apply to this drive, so the plan fails
    // before the disk is touched.
    if (idx == version.Index.end() || idx->second <= 0) {
      return Fail("drive " + drives[i].Letter + ": is missing from this restore point");
    }
    part.Index = idx->second;
    plan.Parts.push_back(std::move(part));
  }
  for (const auto& p : plan.Parts) {
    if (p.Kind != "msr" && p.Letter.empty()) return Fail("no free drive letters left");
  }
  return plan;
}

// Starts with clean, which removes the disk's existing partitions, so running the script is the
// point of no return. Partitions are created in the order of Parts.
std::string Plan::DiskpartScript(int diskNumber) const {
  std::string s = "select disk " + std::to_string(diskNumber) + "\nclean\n";
  s += Firmware == "UEFI" ? "convert gpt\n" : "convert mbr\n";
  for (const auto& p : Parts) {
    const std::string size = std::to_string(p.SizeMB);
    if (p.Kind == "esp") {
      s += "create partition efi size=" + size + "\nformat quick fs=fat32 label=\"System\"\nassign letter=" + p.Letter +
           "\n";
    } else if (p.Kind == "msr") {
      s += "create partition msr size=" + size + "\n";
    } else if (p.Kind == "sysres") {
      // A BIOS starts from the partition marked active, so this one is marked.
      s += "create partition primary size=" + size +
           "\nformat quick fs=ntfs label=\"System Reserved\"\nactive\nassign letter=" + p.Letter + "\n";
    } else if (p.Kind == "vol") {
      // Without a size diskpart uses all remaining space, so such a part has to be the last.
      s += p.SizeMB > 0 ? "create partition primary size=" + size + "\n" : "create partition primary\n";
      s += "format quick fs=ntfs label=\"" + cleanLabel(p.Label) + "\"\nassign letter=" + p.Letter + "\n";
    }
  }
  s += "exit\n";
  return s;
}

}  // namespace vw::bootmend
