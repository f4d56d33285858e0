/*
 * Checks Windows path handling as pure text, so it needs no such paths on the machine that runs
 * it. Tables pair an input with its exact result for cleaning, splitting and joining, for
 * comparison without regard to case, and for the rules on file names. Drive paths and network
 * shares are both covered, because their roots behave differently.
 */
#include <gtest/gtest.h>

#include "base/winpath.h"

namespace wp = vw::winpath;

namespace {

struct Case {
  const char* in;
  const char* want;
};

TEST(WinPath, Clean) {
  // Going up stops at a drive's root, so C:\..\..\x is C:\x, but a relative path keeps the .. it
  // cannot resolve. A bare C: means the current folder of that drive and becomes C:. and not C:\.
  const Case cases[] = {
      {"", "."},
      {"C:", "C:."},
      {"C:\\", "C:\\"},
      {"C:/Data//x/", "C:\\Data\\x"},
      {"C:\\Data\\.\\a\\..\\b", "C:\\Data\\b"},
      {"C:\\..\\..\\x", "C:\\x"},
      {"a\\..\\..\\b", "..\\b"},
      {"\\\\nas\\share", "\\\\nas\\share"},
      {"\\\\nas\\share\\", "\\\\nas\\share\\"},
      {"//nas/share/dir/../f", "\\\\nas\\share\\f"},
      {"/home/ann/", "\\home\\ann"},
  };
  for (const auto& c : cases) EXPECT_EQ(wp::Clean(c.in), c.want) << c.in;
}

TEST(WinPath, JoinParentBase) {
  EXPECT_EQ(wp::Join("C:\\Data", "a\\b.txt"), "C:\\Data\\a\\b.txt");
  // The empty element is skipped, and the root's own backslash is not doubled.
  EXPECT_EQ(wp::Join({"C:\\", "", "x"}), "C:\\x");
  // Nothing to join gives an empty string, unlike Clean(), which turns an empty path into a dot.
  EXPECT_EQ(wp::Join({"", ""}), "");
  EXPECT_EQ(wp::Join("\\\\nas\\share", "x"), "\\\\nas\\share\\x");

  // A drive root or bare share is its own parent, so a loop that climbs has to stop when the path
  // no longer changes.
  const Case parents[] = {
      {"C:\\a\\b", "C:\\a"}, {"C:\\a", "C:\\"},       {"C:\\", "C:\\"},
      {"a", "."},            {"\\\\h\\s\\x", "\\\\h\\s\\"}, {"\\\\h\\s", "\\\\h\\s"},
  };
  for (const auto& c : parents) EXPECT_EQ(wp::Parent(c.in), c.want) << c.in;

  const Case bases[] = {
      {"C:\\a\\b.txt", "b.txt"}, {"C:\\a\\", "a"}, {"C:\\", "\\"}, {"", "."}, {"x", "x"},
  };
  for (const auto& c : bases) EXPECT_EQ(wp::Base(c.in), c.want) << c.in;

  // The dot must be in the last element: the one in the folder a.b does not count, as the next
  // check shows. The case is kept.
  EXPECT_EQ(wp::Ext("C:\\a.b\\file.TXT"), ".TXT");
  EXPECT_EQ(wp::Ext("C:\\a.b\\file"), "");
}

TEST(WinPath, VolumesAndRoots) {
  EXPECT_EQ(wp::VolumeName("c:\\x"), "c:");
  EXPECT_EQ(wp::VolumeName("\\\\nas\\share\\x"), "\\\\nas\\share");
  // A server name without a share is not a volume.
  EXPECT_EQ(wp::VolumeName("\\\\nas"), "");
  EXPECT_EQ(wp::VolumeName("relative"), "");
  // DriveRoot() capitalizes the letter, whereas VolumeName() returns it as written.
  EXPECT_EQ(wp::DriveRoot("e:\\stuff"), "E:\\");
  EXPECT_EQ(wp::DriveRoot("\\\\nas\\s"), "");
  EXPECT_EQ(wp::ShareRoot("\\\\nas\\share\\a\\b"), "\\\\nas\\share");
  EXPECT_EQ(wp::ShareRoot("\\\\nas"), "");
  EXPECT_EQ(wp::ShareRoot("\\\\nas\\"), "");
  EXPECT_TRUE(wp::IsAbs("C:\\x"));
  // Without a backslash after the colon, the path depends on the drive's current folder.
  EXPECT_FALSE(wp::IsAbs("C:x"));
  EXPECT_TRUE(wp::IsAbs("\\\\nas\\share"));
  EXPECT_FALSE(wp::IsAbs("x\\y"));
}

TEST(WinPath, CaseInsensitiveComparison) {
  EXPECT_TRUE(wp::EqualFold("C:\\Data\\X", "c:/data/x/"));
  EXPECT_FALSE(wp::EqualFold("C:\\Data\\X", "C:\\Data\\Y"));
  // A prefix has to end where a path element ends: C:\Database starts with the text C:\Data but
  // does not lie in that folder. A path counts as its own prefix.
  struct P {
    const char* path;
    const char* prefix;
    bool want;
  } cases[] = {
      {"c:\\data", "C:\\Data", true},
      {"C:\\Data\\x", "C:\\Data", true},
      {"C:\\Database", "C:\\Data", false},
      {"C:\\Data\\x", "C:\\", true},
      {"D:\\Data", "C:\\Data", false},
      {"C:\\Da", "C:\\Data", false},
  };
  for (const auto& c : cases) EXPECT_EQ(wp::HasPrefixFold(c.path, c.prefix), c.want) << c.path << " " << c.prefix;
  // The drive and the closing backslash yield no elements.
  EXPECT_EQ(wp::Elements("C:\\a\\b\\"), (std::vector<std::string>{"a", "b"}));
}

TEST(WinPath, Names) {
  // Device names are refused in any case and with any extension, even with a blank before the dot
  // as in "aux .txt". COM0, LPT10 and CONSOLE merely resemble them and are valid.
  struct {
    const char* name;
    bool valid;
  } cases[] = {
      {"report.docx", true},  {"a b.c", true},     {".hidden", true},   {"CONSOLE", true},
      {"COM0", true},         {"LPT10.txt", true},  {"", false},         {".", false},
      {"..", false},          {"trailing.", false}, {"trailing ", false}, {"a/b", false},
      {"a\\b", false},        {"a:b", false},       {"a*b", false},      {"a?b", false},
      {"a\"b", false},        {"a<b", false},       {"a>b", false},      {"a|b", false},
      {"a\tb", false},        {"con", false},       {"Nul.tar.gz", false}, {"aux .txt", false},
      {"COM1", false},        {"lpt9.log", false},  {"PRN", false},
  };
  for (const auto& c : cases) EXPECT_EQ(wp::ValidName(c.name), c.valid) << c.name;

  // The reason names what is wrong, so that a log line tells the user which
  // file to rename and how.
  struct {
    std::string name;
    // An empty reason means that the name is valid.
    std::string why;
  } faults[] = {
      {"report.docx", ""},
      {"", "the name is empty"},
      {"..", "\"..\" names a folder, not an item in it"},
      {"caf\xe9.txt", "the name is not valid Unicode text"},
      {"a\x01" "b", "the name holds a control character, which Windows does not allow"},
      {"12:30.txt", "the name holds \":\", which Windows does not allow"},
      {"notes.", "the name ends in a dot, which Windows does not keep"},
      {"con.", "the name ends in a dot, which Windows does not keep"},
      {"notes ", "the name ends in a blank, which Windows does not keep"},
      {"aux .txt", "the name is reserved by Windows for the device AUX"},
      {"Nul.tar.gz", "the name is reserved by Windows for the device NUL"},
  };
  // The order of the checks shows where a name has two faults: "con." is reported for its final
  // dot and not as a device.
  for (const auto& c : faults) EXPECT_EQ(wp::NameFault(c.name), c.why) << c.name;

  // Only the reserved characters are replaced; what is left after trimming
  // dots and blanks may still be empty.
  EXPECT_EQ(wp::SanitizeName(" a\\b/c:d*e?f\"g<h>i|j. ", "X"), "a_b_c_d_e_f_g_h_i_j");
  // Trimming leaves nothing here, so the second argument is used instead.
  EXPECT_EQ(wp::SanitizeName(" . .. ", "X"), "X");
  // The tab stays although ValidName() refuses it, so a sanitized name is not certain to be a
  // valid one.
  EXPECT_EQ(wp::SanitizeName("a\tb", "X"), "a\tb");
}

}  // namespace
