// The backup pass's pure rules: source labels, unique labels, the exclude
// rule, the no-compression set and the paths shown in messages.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "repo/backup.h"
#include "repo/backup_saver.h"
#include "repo/backup_scan.h"

namespace vw::repo {
namespace {

// The table fixes these rules: colons are dropped, separators and characters Windows forbids in
// names become underscores, and dots, blanks and underscores are trimmed from both ends, so
// "C:\.x." gives "C_.x" with its inner dot kept. A path with nothing left falls back to "Source".
TEST(SourceLabelTest, Table) {
  struct Case {
    std::string path, want;
  } cases[] = {
      {"C:\\", "C"},
      {"C:\\Users\\Ann", "C_Users_Ann"},
      {"\\\\nas\\backup", "nas_backup"},
      {"D:", "D"},
      {"  D:\\Data\\  ", "D_Data"},
      {"C:/Users/Ann", "C_Users_Ann"},
      {"\\\\?\\C:\\Data", "C_Data"},
      {"\\\\?\\UNC\\nas\\x", "UNC_nas_x"},
      {"C:\\a*b?c\"d<e>f|g", "C_a_b_c_d_e_f_g"},
      {"C:\\Data.", "C_Data"},
      {"C:\\.x.", "C_.x"},
      {"C:\\Data:stream", "C_Datastream"},
      {"", "Source"},
      {"\\\\", "Source"},
      {" . _ ", "Source"},
  };
  for (const auto& c : cases) EXPECT_EQ(SourceLabel(c.path), c.want) << c.path;
}

// Labels are compared without regard to case, and a clash takes the first free number from 2 up.
// With "X:", "X:", "X:\2" the second path takes X_2, so the third, whose own label is X_2, becomes
// X_2_2.
TEST(UniqueLabelsTest, Table) {
  using V = std::vector<std::string>;
  struct Case {
    V paths, want;
  } cases[] = {
      {{}, {}},
      {{"C:\\Data", "D:\\Data"}, {"C_Data", "D_Data"}},
      {{"C:\\Data", "\\\\C\\Data", "C:\\data"}, {"C_Data", "C_Data_2", "C_data_3"}},
      // Labels taken by a suffix are never given out twice.
      {{"X:", "X:", "X:\\2"}, {"X", "X_2", "X_2_2"}},
      {{"X:\\2", "X:", "X:"}, {"X_2", "X", "X_3"}},
      {{"C:\\ÄRGER", "c:\\ärger"}, {"C_ÄRGER", "c_ärger_2"}},
  };
  for (const auto& c : cases) {
    const V got = UniqueLabels(c.paths);
    EXPECT_EQ(got, c.want);
  }
}

TEST(UniqueLabelsTest, LabelsOfManyEqualPathsStayUnique) {
  std::vector<std::string> paths;
  // Even steps ask for A_2 and odd ones for A, so the suffixes made for A run into labels other
  // paths ask for directly. The second A finds A_2 taken and gets A_3, which the later "a_3" then
  // clashes with in other capitals.
  for (int i = 0; i < 6; ++i) paths.push_back(i % 2 ? "A:\\" : "A_2");
  paths.push_back("a_3");
  const auto got = UniqueLabels(paths);
  std::set<std::string> lower;
  // Folding first lets two labels that differ only in case collapse into one, and the size check
  // below then fails.
  for (const auto& l : got) lower.insert(foldCase(l));
  EXPECT_EQ(lower.size(), paths.size()) << ::testing::PrintToString(got);
}

TEST(MatchExcludeTest, Table) {
  using V = std::vector<std::string>;
  struct Case {
    std::string rel, name;
    V patterns;
    bool want;
  } cases[] = {
      {"A.TMP", "A.TMP", {"*.tmp"}, true},
      {"x/y/A.TMP", "A.TMP", {"*.tmp"}, true},
      {"x/y/A.TMPX", "A.TMPX", {"*.tmp"}, false},
      {"windows/temp", "temp", {"Windows\\Temp"}, true},
      {"Windows\\Temp\\a\\b.txt", "b.txt", {"Windows\\Temp"}, true},
      {"other/temp", "temp", {"Windows\\Temp"}, false},
      {"x/windows/temp", "temp", {"Windows\\Temp"}, false},
      {"windows/temporary", "temporary", {"Windows\\Temp"}, false},
      {"windows/temp", "temp", {"/windows/temp/"}, true},
      {"a", "a", {"["}, false},
      {"[", "[", {"["}, false},
      {"a", "a", {"[]"}, false},
      {"a", "a", {"[a-]"}, false},
      {"b", "b", {"[a-c]"}, true},
      {"d", "d", {"[a-c]"}, false},
      {"d", "d", {"[^a-c]"}, true},
      {"file1.log", "file1.log", {"file?.log"}, true},
      {"file10.log", "file10.log", {"file?.log"}, false},
      {"é.log", "é.log", {"?.log"}, true},
      {"Ärger.txt", "Ärger.txt", {"ärger.*"}, true},
      {"users/ann/appdata", "appdata", {"users/*/appdata"}, true},
      // Below a folder matched by wildcards: the scan never enters that
      // folder, so the rule itself need not see through the wildcard.
      {"users/ann/appdata/x", "x", {"users/*/appdata"}, false},
      {"users/ann/sub/appdata", "appdata", {"users/*/appdata"}, true},
      {"a/b/~$doc.docx", "~$doc.docx", {"  ", "~$*"}, true},
      {"thumbs.db", "thumbs.db", {"", "  Thumbs.db  "}, true},
      {"x", "x", {}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MatchExclude(c.rel, c.name, c.patterns), c.want)
        << c.rel << " " << ::testing::PrintToString(c.patterns);
  }
}

// The last extension of the file name decides, in any capitals, and it needs its dot: "a.zip.bak"
// and plain "zip" may be compressed, ".gz" may not.
TEST(NoCompressionTest, Table) {
  struct Case {
    std::string name;
    bool want;
  } cases[] = {
      {"photo.JPG", true},   {"a.zip", true},     {"C:\\x\\b.DocX", true}, {"a.7z", true},
      {"a.msi", true},       {"disk.iso", false}, {"a.txt", false},        {"zip", false},
      {"C:\\d.zip\\x", false}, {"a.zip.bak", false}, {".gz", true},        {"a.tar.gz", true},
  };
  for (const auto& c : cases) EXPECT_EQ(noCompression(c.name), c.want) << c.name;
}

TEST(DisplayPathTest, Table) {
  // The second source is read from another root, yet messages must show its own path.
  std::vector<Source> srcs = {{"C:\\Data", "C_Data", ""}, {"\\\\nas\\share", "nas_share", "X:\\snap"}};
  struct Case {
    std::string point, want;
  } cases[] = {
      {"C_Data", "C:\\Data"},
      {"C_Data/Letters/a.docx", "C:\\Data\\Letters\\a.docx"},
      {"nas_share/x/y", "\\\\nas\\share\\x\\y"},
      {"Other/x", "Other/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(displayPath(srcs, c.point), c.want) << c.point;
  EXPECT_TRUE(samePath("D:\\BACKUP", "d:\\Backup\\"));
  EXPECT_TRUE(samePath("D:\\x\\..\\Backup", "d:\\backup"));
  EXPECT_FALSE(samePath("D:\\Backup", "D:\\Backup2"));
  // The label at the front of the entry path is swapped for the read root. A root that already
  // ends in a separator gets no second one.
  EXPECT_EQ(readPath("X:\\snap", "nas_share", "nas_share/x/y"), "X:\\snap\\x\\y");
  EXPECT_EQ(readPath("X:\\", "C", "C/a"), "X:\\a");
}

}  // namespace
}  // namespace vw::repo
