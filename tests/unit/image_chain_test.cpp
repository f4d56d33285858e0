// The chain record: its exact JSON (key order, left-out members, local
// times), its save through a temporary file, the reading of chain folders
// as outside input, and the choice of the chain a run adds to.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine/config.h"
#include "image/chain.h"
#include "image/job.h"
#include "image_fixture.h"

namespace vw::image {
namespace {

using testing::ImageMachine;

// Runs one two-version chain through ToJSON, save and loadChains, then tries chooseChain and
// jobLetters on small hand-made input. The shape test pins this sample's values as literal text,
// so a change here needs the same change there. The loading test derives its bad files from the
// sample too, spoiling one member per folder, so a skipped folder points at one rule. Times are
// built from local civil time, so the ChainRecord fixture must set the time zone before the sample
// is made. The choice test counts back from a fixed Unix time instead and needs no simulated
// machine.
ImageChain sample() {
  ImageChain c;
  c.ID = "20261216-132000";
  c.Created = Time::FromLocalCivil(2026, 12, 16, 13, 20, 0, 250000000);
  c.Computer = "OFFICE-PC";
  c.Job = "Disk image";
  c.JobID = "a1b2c3d4e5f6";
  c.Volumes = {"C", "D"};
  ImageVersion full;
  full.Name = "2026-12-16 13:20";
  full.Taken = Time::FromLocalCivil(2026, 12, 16, 13, 20, 5);
  full.Index = {{"D", 1}, {"C", 1}};
  full.Used = 1000;
  full.Added = 600;
  DiskLayout l;
  l.Firmware = "UEFI";
  l.Style = "GPT";
  l.DiskSize = 5000;
  l.DiskModel = "SSD";
  l.Partitions = {PartInfo{1, "System", "{c12a}", 0, 100, "", "", "", 0, false, true, false},
                  PartInfo{2, "IFS", "", 7, 4000, "C", "NTFS", "Windows", 900, true, false, true}};
  l.Maker = "Dell Inc.";
  l.Model = "OptiPlex";
  l.OS = "Windows 11 Pro";
  l.Build = "22631";
  full.Layout = l;
  full.Volumes = {ImageVolume{"C", "C.wim", "Windows", 4000, 900, true}, ImageVolume{"D", "D.wim", "", 50, 100, false}};
  ImageVersion added = full;
  added.Name = "2026-12-17 09:05";
  added.Taken = Time::FromLocalCivil(2026, 12, 17, 9, 5, 0);
  added.Index = {{"C", 2}, {"D", 2}};
  added.Added = 20;
  added.Layout.reset();
  c.Versions = {full, added};
  return c;
}

// Pins a zone with a non-zero offset, so a time saved as UTC or without its offset would show up
// in the expected text.
class ChainRecord : public ImageMachine {
 protected:
  void SetUp() override {
    // The base SetUp sets TZ to UTC, so it has to run first; called last, it would undo the Berlin
    // setting and the expected +01:00 would fail.
    ImageMachine::SetUp();
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
  }
};

TEST_F(ChainRecord, JSONHasTheFixedShape) {
  // Compares the whole text, so key order and indentation count. Empty, zero and false members
  // such as "mbr" on partition 1 are left out, yet "disk_number" is written even though it is 0.
  EXPECT_EQ(DumpJSON(ToJSON(sample()), 2), R"({
  "format": "vaultwick-image-1",
  "id": "20261216-132000",
  "created": "2026-12-16T13:20:00.25+01:00",
  "computer": "OFFICE-PC",
  "job": "Disk image",
  "job_id": "a1b2c3d4e5f6",
  "volumes": [
    "C",
    "D"
  ],
  "versions": [
    {
      "name": "2026-12-16 13:20",
      "time": "2026-12-16T13:20:05+01:00",
      "index": {
        "C": 1,
        "D": 1
      },
      "used": 1000,
      "added": 600,
      "layout": {
        "firmware": "UEFI",
        "style": "GPT",
        "disk_size": 5000,
        "disk_model": "SSD",
        "disk_number": 0,
        "partitions": [
          {
            "number": 1,
            "type": "System",
            "gpt": "{c12a}",
            "size": 100,
            "system": true
          },
          {
            "number": 2,
            "type": "IFS",
            "mbr": 7,
            "size": 4000,
            "letter": "C",
            "fs": "NTFS",
            "label": "Windows",
            "used": 900,
            "boot": true,
            "active": true
          }
        ],
        "maker": "Dell Inc.",
        "model": "OptiPlex",
        "os": "Windows 11 Pro",
        "build": "22631"
      },
      "volumes": [
        {
          "letter": "C",
          "wim": "C.wim",
          "label": "Windows",
          "size": 4000,
          "used": 900,
          "system": true
        },
        {
          "letter": "D",
          "wim": "D.wim",
          "size": 50,
          "used": 100
        }
      ]
    },
    {
      "name": "2026-12-17 09:05",
      "time": "2026-12-17T09:05:00+01:00",
      "index": {
        "C": 2,
        "D": 2
      },
      "used": 1000,
      "added": 20,
      "volumes": [
        {
          "letter": "C",
          "wim": "C.wim",
          "label": "Windows",
          "size": 4000,
          "used": 900,
          "system": true
        },
        {
          "letter": "D",
          "wim": "D.wim",
          "size": 50,
          "used": 100
        }
      ]
    }
  ]
})");
}

TEST_F(ChainRecord, SavedThroughATemporaryFileAndReadBack) {
  ImageChain c = sample();
  // The record's JSON has no member for its folder, so the Dir checked after loading must come
  // from where the file was found.
  c.Dir = "E:\\Vaultwick\\OFFICE-PC\\Disk image\\chains\\" + c.ID;
  std::filesystem::create_directories(HostOf(c.Dir));
  ASSERT_TRUE(c.save());
  // The second save has to replace an existing chain.json. If the first file survived, the loaded
  // chain would still have two versions and the JSON comparison below would fail.
  c.Versions.pop_back();
  ASSERT_TRUE(c.save());
  const std::string file = HostOf(c.Dir) + "/chain.json";
  EXPECT_FALSE(std::filesystem::exists(file + ".tmp"));
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  auto chains = loadChains("E:\\Vaultwick\\OFFICE-PC\\Disk image");
  ASSERT_EQ(chains.size(), 1u);
  EXPECT_EQ(chains[0].Dir, c.Dir);
  // Comparing the JSON covers the written members at once; Dir is not among them and is checked
  // separately above.
  EXPECT_EQ(DumpJSON(ToJSON(chains[0])), DumpJSON(ToJSON(c)));
  // The offset is in seconds: 3600 is the +01:00 of Berlin in December, kept from the file rather
  // than turned into UTC.
  EXPECT_EQ(chains[0].Created.Offset(), 3600);
}

TEST_F(ChainRecord, OnlyValidChainsInRealFoldersAreRead) {
  const std::string job = "E:\\Img";
  auto put = [&](const std::string& folder, const std::string& text) {
    WriteHost("e/Img/chains/" + folder + "/chain.json", text);
  };
  // Gives a valid chain text unless mutate names a member to spoil. The id matches the folder it
  // is put in and the day sets Created, so neither is a reason for a skip and the order by age can
  // be checked.
  auto chainText = [](const std::string& id, int day, const std::string& mutate = "") {
    ImageChain c = sample();
    c.ID = id;
    c.Created = Time::FromLocalCivil(2026, 12, day, 8, 0, 0);
    // The damage is done on the JSON because some of it, such as text in the numeric "used", could
    // not be held by an ImageChain.
    Json j = ToJSON(c);
    if (mutate == "format") j["format"] = "other-image-2";
    // "C" alone would be fine; the second entry must sink the whole chain rather than just be
    // dropped from the list.
    if (mutate == "letters") j["volumes"] = Json::array({"C", "..\\..\\x"});
    if (mutate == "colon") j["volumes"] = Json::array({"C:"});
    if (mutate == "lower") j["volumes"] = Json::array({"c"});
    // Only the first version is spoiled. The second stays valid, so one bad version is enough to
    // refuse the chain.
    if (mutate == "index") j["versions"][0]["index"] = Json{{"/etc/passwd", 1}};
    if (mutate == "wim") j["versions"][0]["volumes"][0]["wim"] = "..\\C.wim";
    if (mutate == "type") j["versions"][0]["used"] = "a lot";
    return DumpJSON(j, 2);
  };
  put("20261201-080000", chainText("20261201-080000", 1));
  put("20261210-080000", chainText("20261210-080000", 10));
  put("20261220-080000", chainText("20261220-080000", 20, "format"));
  put("20261221-080000", chainText("20261221-080000", 21, "letters"));
  put("20261222-080000", chainText("20261222-080000", 22, "colon"));
  put("20261223-080000", chainText("20261223-080000", 23, "index"));
  put("20261224-080000", chainText("20261224-080000", 24, "wim"));
  put("20261225-080000", chainText("20261225-080000", 25, "type"));
  put("20261226-080000", chainText("20261226-080000", 26, "lower"));
  put("20261227-080000", "{\"format\": \"vaultwick-image-1\", ");
  // This text is well-formed, but nests 100 arrays inside the object and lacks the chain's
  // members; the loader must pass over it and carry on.
  put("20261228-080000", "{\"format\": \"vaultwick-image-1\", \"x\": " + std::string(100, '[') + std::string(100, ']') + "}");
  std::filesystem::create_directories(Host("e/Img/chains/20261229-080000"));  // no chain file yet
  // A link to a valid chain elsewhere is not a chain folder of this job.
  WriteHost("e/elsewhere/chain.json", chainText("20261230-080000", 30));
  // The linked file's id equals the link's name, so its content gives no reason to refuse it.
  std::filesystem::create_directory_symlink(Host("e/elsewhere"), Host("e/Img/chains/20261230-080000"));
  WriteHost("e/Img/chains/stray.txt", "not a folder");

  auto chains = loadChains(job);
  // Fourteen entries lie in the chains folder and two are accepted. They come newest first, 10
  // December before 1 December, which chooseChain relies on when it looks at the front.
  ASSERT_EQ(chains.size(), 2u);
  EXPECT_EQ(chains[0].ID, "20261210-080000");
  EXPECT_EQ(chains[0].Dir, "E:\\Img\\chains\\20261210-080000");
  EXPECT_EQ(chains[1].ID, "20261201-080000");
  EXPECT_TRUE(loadChains("E:\\Nothing").empty());
}

TEST(ChainChoice, TheNewestChainIsAddedToOnlyWhileItFits) {
  const Time now = Time::FromUnix(1800000000);
  auto chain = [&](std::vector<std::string> vols, size_t versions, std::chrono::hours age) {
    ImageChain c;
    c.ID = "x";
    c.Volumes = std::move(vols);
    c.Versions.resize(versions);
    c.Created = now.Add(-age);
    return c;
  };
  using std::chrono::hours;
  // A chain is reused with 1 to 59 versions and an age below 30 days: 719 hours passes, 720 does
  // not. Drive order is ignored, but the last two cases need the letters compared in both
  // directions, since equal length plus a one-way "contains" check would accept one of them.
  struct Case {
    const char* name;
    ImageChain newest;
    std::vector<std::string> letters;
    bool reused;
  } cases[] = {
      {"59 versions, 3 days old", chain({"C"}, 59, hours(72)), {"C"}, true},
      {"60 versions", chain({"C"}, 60, hours(72)), {"C"}, false},
      {"no version", chain({"C"}, 0, hours(1)), {"C"}, false},
      {"just younger than the limit", chain({"C"}, 5, hours(30 * 24 - 1)), {"C"}, true},
      {"exactly at the limit", chain({"C"}, 5, hours(30 * 24)), {"C"}, false},
      {"drives added", chain({"C"}, 2, hours(1)), {"C", "D"}, false},
      {"same drives in another order", chain({"D", "C"}, 2, hours(1)), {"C", "D"}, true},
      {"a chain naming a drive twice is not the job's two drives", chain({"C", "C"}, 2, hours(1)), {"C", "D"}, false},
      {"the job's two drives are not one drive twice", chain({"C", "D"}, 2, hours(1)), {"C", "C"}, false},
  };
  for (auto& c : cases) {
    // The older chain would fit the cases that ask for "C" alone, so a null result there shows
    // that there is no falling back past the newest chain.
    std::vector<ImageChain> chains = {c.newest, chain({"C"}, 1, hours(100))};
    const ImageChain* got = chooseChain(chains, c.letters, now, 30);
    EXPECT_EQ(got != nullptr, c.reused) << c.name;
    if (got) {
      // The result points into the caller's vector, so it is usable only while that vector lives
      // unchanged.
      EXPECT_EQ(got, &chains[0]) << c.name;
    }
  }
  EXPECT_EQ(chooseChain({}, {"C"}, now, 30), nullptr);

  engine::Job j;
  // Four sources shrink to two letters: case and a trailing backslash make no difference, and
  // repeats are dropped.
  j.Sources = {"c:\\", "D:\\", "C:\\", "d:"};
  EXPECT_EQ(jobLetters(j), (std::vector<std::string>{"C", "D"}));
}

}  // namespace
}  // namespace vw::image
