// The target disk's plan: boot parts, sizing, order, letters, refusals, and
// the diskpart script it becomes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bootmend/plan.h"

namespace vw::bootmend {
namespace {

constexpr int64_t kGiB = int64_t{1} << 30;
constexpr int64_t kTiB = int64_t{1} << 40;

image::ImageVolume Vol(const char* letter, int64_t used, int64_t size, bool system = false, const char* label = "") {
  image::ImageVolume v;
  v.Letter = letter;
  v.Wim = std::string(letter) + ".wim";
  v.Used = used;
  v.Size = size;
  v.System = system;
  v.Label = label;
  return v;
}

// Every drive gets image number 3, which the table test looks for again in the plan. Numbers are
// kept by letter, so a drive listed twice has one number but two entries in Volumes.
image::ImageVersion Version(std::vector<image::ImageVolume> vols) {
  image::ImageVersion v;
  for (const auto& vol : vols) {
    v.Index[vol.Letter] = 3;
    v.Used += vol.Used;
  }
  v.Volumes = std::move(vols);
  return v;
}

// A part as "kind size letter label".
std::vector<std::string> Parts(const Plan& p) {
  std::vector<std::string> out;
  for (const auto& part : p.Parts) {
    out.push_back(part.Kind + " " + std::to_string(part.SizeMB) + " " + part.Letter + " " + part.Label +
                  (part.Vol ? " <" + part.Vol->Letter + ">" : ""));
  }
  return out;
}

// A case with an error text expects the plan to fail with exactly that message, and its parts and
// notes are then not looked at.
struct PlanCase {
  const char* name;
  int64_t disk;
  const char* firmware;
  const char* letters;
  image::ImageVersion version;
  std::vector<std::string> parts;  // empty when the plan fails
  std::string error;
  std::vector<std::string> notes;
};

// Puts a layout with only partition numbers and letters on the version, since those are what the
// order of the drives is taken from.
image::ImageVersion WithLayout(image::ImageVersion v, std::vector<std::pair<int, const char*>> parts) {
  image::DiskLayout l;
  for (auto [n, letter] : parts) {
    image::PartInfo p;
    p.Number = n;
    p.Letter = letter;
    l.Partitions.push_back(p);
  }
  v.Layout = l;
  return v;
}

const char* const kNoWindows = "This image has no Windows drive; the restored disk will not start Windows by itself.";
// MBR keeps sector numbers in 32 bits, and 2^32 sectors of 512 bytes are 2 TiB.
const char* const kBios2TB =
    "This computer started in BIOS mode, which can use only 2 TB of this disk. Start the USB in UEFI mode to use all "
    "of it.";

TEST(Plan, Table) {
  auto cAndD = Version({Vol("C", 100 * kGiB, 476 * kGiB, true), Vol("D", 20 * kGiB, 465 * kGiB, false, "Data")});
  // A number that is absent and one that is 0 must be refused alike, as images in a WIM file are
  // counted from 1.
  auto noIndex = cAndD;
  noIndex.Index.erase("D");
  auto zeroIndex = cAndD;
  zeroIndex.Index["D"] = 0;
  // The expected sizes follow from a need of used space x 1.1 + 2 GiB per drive, so 100 GiB used
  // needs 112. On a 256 GiB disk the drives share 262144 - 300 - 16 - 8 = 261820 MB. Scaled, D:
  // gets 261820 x 465 / 941 = 129379 MB and C: the other 132441. With 60 GiB used, D: needs 68 GiB
  // or 69632 MB, which replaces its smaller scaled 7749 MB.
  const std::vector<PlanCase> cases = {
      {"one system drive fills the disk", 500 * kGiB, "UEFI", "ST",
       Version({Vol("C", 60 * kGiB, 237 * kGiB, true)}),
       {"esp 300 S System", "msr 16  ", "vol 0 T Windows <C>"}, "", {}},
      {"an image label is kept", 500 * kGiB, "UEFI", "ST",
       Version({Vol("C", 60 * kGiB, 237 * kGiB, true, "OS")}),
       {"esp 300 S System", "msr 16  ", "vol 0 T OS <C>"}, "", {}},
      // Recorded sizes exceed the disk: D: is scaled by available / recorded,
      // C: takes the rest, and the last drive is made with the rest of the disk.
      {"recorded sizes scaled to the disk", 256 * kGiB, "UEFI", "STUV", cAndD,
       {"esp 300 S System", "msr 16  ", "vol 132441 T Windows <C>", "vol 0 U Data <D>"}, "", {}},
      // Partition order beats the system-first rule; D: keeps its need
      // although its scaled size is smaller.
      {"partition order first, need kept", 256 * kGiB, "UEFI", "STUV",
       WithLayout(Version({Vol("C", 100 * kGiB, 2000 * kGiB, true), Vol("D", 60 * kGiB, 61 * kGiB)}),
                  {{4, "c"}, {3, "D"}}),
       {"esp 300 S System", "msr 16  ", "vol 69632 T  <D>", "vol 0 U Windows <C>"}, "", {}},
      {"drives in the layout before drives outside it", 500 * kGiB, "UEFI", "STUV",
       WithLayout(Version({Vol("E", kGiB, kGiB), Vol("D", kGiB, kGiB)}), {{2, "D"}}),
       {"esp 300 S System", "msr 16  ", "vol 3174 T  <D>", "vol 0 U  <E>"}, "", {kNoWindows}},
      {"a scaled data drive leaves the system drive too little", 256 * kGiB, "UEFI", "STUV",
       Version({Vol("C", 100 * kGiB, 476 * kGiB, true), Vol("D", 60 * kGiB, 2000 * kGiB)}),
       {}, "the target disk is too small for drive C: (needs 112.0 GB)", {}},
      {"needs above the disk", 100 * kGiB, "UEFI", "STUV", cAndD, {},
       "the target disk is too small: 136.3 GB needed, 100.0 GB available", {}},
      {"BIOS: System Reserved", 500 * kGiB, "BIOS", "ST", Version({Vol("C", 60 * kGiB, 237 * kGiB, true)}),
       {"sysres 500 S System Reserved", "vol 0 T Windows <C>"}, "", {}},
      {"BIOS: a 3 TiB disk counts as 2 TiB", 3 * kTiB, "BIOS", "ST",
       Version({Vol("C", 60 * kGiB, 237 * kGiB, true)}),
       {"sysres 500 S System Reserved", "vol 0 T Windows <C>"}, "", {kBios2TB}},
      {"BIOS: needs above 2 TiB on a 3 TiB disk", 3 * kTiB, "BIOS", "ST",
       Version({Vol("C", 2 * kTiB, 2 * kTiB, true)}), {},
       "the target disk is too small: 2.2 TB needed, 2.0 TB available", {}},
      {"BIOS: four drives", 4 * kTiB, "BIOS", "STUVW",
       Version({Vol("C", kGiB, kGiB, true), Vol("D", kGiB, kGiB), Vol("E", kGiB, kGiB), Vol("F", kGiB, kGiB)}),
       {}, "a BIOS (MBR) disk can hold at most 3 restored drives; restore on a UEFI computer instead", {}},
      {"a drive without its image number", 500 * kGiB, "UEFI", "STUV", noIndex, {},
       "drive D: is missing from this restore point", {}},
      {"a drive whose image number is 0", 500 * kGiB, "UEFI", "STUV", zeroIndex, {},
       "drive D: is missing from this restore point", {}},
      {"one free letter", 500 * kGiB, "UEFI", "S", Version({Vol("C", kGiB, kGiB, true)}), {},
       "no free drive letters left", {}},
      {"no drives", 500 * kGiB, "UEFI", "ST", Version({}), {}, "this image has no drives", {}},
      {"two Windows drives", 500 * kGiB, "UEFI", "STU",
       Version({Vol("C", kGiB, kGiB, true), Vol("D", kGiB, kGiB, true)}), {},
       "this image has more than one Windows drive", {}},
      {"a drive listed twice", 500 * kGiB, "UEFI", "STU", Version({Vol("C", kGiB, kGiB, true), Vol("C", kGiB, kGiB)}),
       {}, "drive C: appears twice in this image", {}},
      {"a negative size", 500 * kGiB, "UEFI", "STU", Version({Vol("C", kGiB, -1, true)}), {},
       "drive C: has an impossible size in this image", {}},
      {"a size that would overflow the sizing", 500 * kGiB, "UEFI", "STU",
       Version({Vol("C", int64_t{1} << 62, kGiB, true)}), {}, "drive C: has an impossible size in this image", {}},
  };
  // The failures come from different checks. Needs of 112 and 68 GiB fit on 256 GiB, but D: scaled
  // to 211486 MB leaves C: only 50334 of its 114688 MB, so that case fails later and names the
  // drive. With a single free letter the boot part takes S and C: has none left.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto plan = MakePlan(c.disk, c.firmware, c.letters, c.version);
    if (!c.error.empty()) {
      ASSERT_FALSE(plan);
      EXPECT_EQ(plan.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(plan) << plan.error().message();
    EXPECT_EQ(plan->Firmware, c.firmware);
    EXPECT_EQ(Parts(*plan), c.parts);
    EXPECT_EQ(plan->Notes, c.notes);
    for (const auto& p : plan->Parts) {
      // Boot parts have no drive behind them and so no image number to check.
      if (p.Vol) {
        EXPECT_EQ(p.Index, 3);
      }
    }
  }
}

TEST(Plan, DiskpartScript) {
  // The label comes from the image, so it may hold anything. A quote would end the label early in
  // the script, and control characters have no place in it; both are dropped and Data is left.
  auto v = Version({Vol("C", 60 * kGiB, 100 * kGiB, true), Vol("D", kGiB, 50 * kGiB, false, "Da\"ta\x01\t")});
  auto uefi = MakePlan(500 * kGiB, "UEFI", "STU", v);
  ASSERT_TRUE(uefi);
  // The disk number is given only here, so one plan can be written for any disk number. C: gets
  // 512000 - 324 - 51200 = 460476 MB, and the last drive has no size, which makes diskpart use all
  // that is left.
  EXPECT_EQ(uefi->DiskpartScript(2),
            "select disk 2\nclean\nconvert gpt\n"
            "create partition efi size=300\nformat quick fs=fat32 label=\"System\"\nassign letter=S\n"
            "create partition msr size=16\n"
            "create partition primary size=460476\nformat quick fs=ntfs label=\"Windows\"\nassign letter=T\n"
            "create partition primary\nformat quick fs=ntfs label=\"Data\"\nassign letter=U\n"
            "exit\n");
  // Letters are handed out in the order given, not sorted: R goes to the boot part and Q to
  // Windows.
  auto bios = MakePlan(500 * kGiB, "BIOS", "RQ", Version({Vol("C", kGiB, kGiB, true)}));
  ASSERT_TRUE(bios);
  // The BIOS script has no MSR part, and its boot part is marked active because a BIOS starts from
  // the active partition of an MBR disk.
  EXPECT_EQ(bios->DiskpartScript(0),
            "select disk 0\nclean\nconvert mbr\n"
            "create partition primary size=500\nformat quick fs=ntfs label=\"System Reserved\"\nactive\n"
            "assign letter=R\n"
            "create partition primary\nformat quick fs=ntfs label=\"Windows\"\nassign letter=Q\nexit\n");
}

TEST(Plan, CleanLabel) {
  // The limit is 32 bytes, not characters. In the last case 31 + 2 bytes would be 33, and cutting
  // at 32 would leave half of a UTF-8 letter, so the whole letter goes. Line breaks must go as
  // well, since each line of the script is a command of its own.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"Data", "Data"},
      {"say \"hi\"\r\n", "say hi"},
      {std::string(40, 'x'), std::string(32, 'x')},
      // 31 bytes and a two-byte letter: the letter does not fit whole.
      {std::string(31, 'a') + "\xC3\xA9" + "b", std::string(31, 'a')},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanLabel(c.in), c.want) << c.in;
}

TEST(Plan, Gb) {
  // Units are powers of 1024 and the unit is chosen from the bytes before rounding. One byte below
  // 1 TiB is therefore still shown in GB and rounds up to 1024.0.
  struct Case {
    int64_t bytes;
    const char* want;
  } cases[] = {
      {kTiB, "1.0 TB"},       {kGiB, "1.0 GB"},  {500 * kGiB, "500.0 GB"},
      {kTiB - 1, "1024.0 GB"}, {0, "0.0 GB"},     {3 * kTiB / 2, "1.5 TB"},
  };
  for (const auto& c : cases) EXPECT_EQ(gb(c.bytes), c.want) << c.bytes;
}

}  // namespace
}  // namespace vw::bootmend
