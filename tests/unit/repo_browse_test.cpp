// The read side of restore points: the point cache and its bounds, original
// paths, folder listings, name search, file versions and their JSON.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "repo/browse.h"
#include "repo_restore_fixture.h"

namespace vw::repo {
namespace {

using ::testing::ElementsAre;
using testing::kMtime;
using testing::MakePoint;
using testing::Mar5;
namespace stdfs = std::filesystem;
using testing::RepoFixture;

// An in-memory entry: browsing needs no blobs.
Entry F(const std::string& path, int64_t size = 1, int64_t mtime = kMtime) {
  // No chunk identifiers are set here, so these entries suit listings and searches; tests that
  // compare contents build theirs with File instead.
  Entry e;
  e.P = path;
  e.S = size;
  e.M = mtime;
  return e;
}
Entry D(const std::string& path) {
  Entry e;
  e.P = path;
  e.Dir = true;
  return e;
}

// Keeps the order of the items, so comparing the result checks sorting as well as membership.
std::vector<std::string> Names(const std::vector<Item>& items) {
  std::vector<std::string> v;
  for (const auto& i : items) v.push_back(i.Name);
  return v;
}

class BrowseTest : public RepoFixture {
 protected:
  // The cache limits are set through a free function and outlive the fixture object, so they go
  // back to their defaults here; otherwise the small budget of one test would govern the tests
  // after it.
  void TearDown() override {
    SetPointCacheLimits(PointCacheLimits{});
    RepoFixture::TearDown();
  }
  // Saves points 2024-03-0N_120000 for each n.
  void SavePoints(std::initializer_list<int> days) {
    // Each point holds one source and one file with the same path, so the points differ in name
    // and start time but not in shape.
    for (int d : days) Save(Name(d), {{P("src"), "Src"}}, {F("Src/a.txt")}, Started(d));
  }
  // Takes a single digit: day 10 would give "2024-03-010_120000". The versions test also relies on
  // the day standing at index 9 of the name.
  static std::string Name(int day) { return "2024-03-0" + std::to_string(day) + "_120000"; }
  static Time Started(int day) { return Time::FromLocalCivil(2024, 3, day, 12, 0, 0); }
  // A failed load is reported without stopping the test and comes back as null, so callers that
  // dereference the result assert on it first.
  PointRef Cached(int day) {
    auto p = CachedPoint(*repo_, Name(day));
    EXPECT_TRUE(p) << p.error().message();
    return p ? *p : nullptr;
  }
};

// --- the cache ---

TEST_F(BrowseTest, CacheEvictsTheOldestLoadedPointEvenIfJustUsed) {
  // One point more than the default limits let the cache hold, so the last load has to push one
  // out.
  SavePoints({1, 2, 3, 4, 5});
  PointRef p1 = Cached(1), p2 = Cached(2), p3 = Cached(3), p4 = Cached(4);
  ASSERT_TRUE(p1 && p2 && p3 && p4);
  EXPECT_EQ(Cached(1), p1) << "a hit is served from the cache";
  EXPECT_EQ(p1->Name, Name(1));

  // Eviction goes by load order, and a hit does not renew a point's place. The cache holds 1, 2,
  // 3, 4; loading 5 leaves 2, 3, 4, 5; loading 1 again leaves 3, 4, 5, 1, so the next request for
  // 2 has to load it afresh.
  PointRef p5 = Cached(5);  // the fifth evicts point 1, used a moment ago
  EXPECT_EQ(Cached(2), p2);
  EXPECT_EQ(Cached(5), p5);
  PointRef again = Cached(1);
  // Comparing pointers proves a reload because p1 is still held: its object is alive, so a new one
  // cannot sit at the same address.
  EXPECT_NE(again, p1) << "point 1 was loaded again";
  EXPECT_EQ(again->Name, Name(1));
  EXPECT_NE(Cached(2), p2) << "reloading point 1 evicted point 2, the oldest now";
  EXPECT_EQ(p1->Entries.size(), 1u) << "an evicted point stays valid for its holders";
}

TEST_F(BrowseTest, ForgetCacheDropsOnlyThatFolder) {
  SavePoints({1});
  // The second folder's path begins with the whole path of the first, so forgetting by bare text
  // prefix would drop this repository's points too and fail the last check.
  auto other = Repo::Create(P("repo2"), "", "PC1", "Other", "j2", clock_);
  ASSERT_TRUE(other);
  Point q;
  q.Name = Name(2);
  q.Entries = {F("Other/z")};
  ASSERT_TRUE((*other)->SavePoint(q));

  // Both references are held across ForgetCache, so a different pointer afterwards means a new
  // load and an equal one means the cached object survived.
  PointRef mine = Cached(1);
  auto theirs = CachedPoint(**other, Name(2));
  ASSERT_TRUE(theirs);
  ForgetCache(P("repo"));
  EXPECT_NE(Cached(1), mine);
  EXPECT_EQ(*CachedPoint(**other, Name(2)), *theirs);
}

TEST_F(BrowseTest, CacheKeepsOnlyTheNewestPointWhenOverItsMemoryBudget) {
  SavePoints({1, 2, 3});
  PointRef p1 = Cached(1);
  ASSERT_TRUE(p1);
  // The count limit stays at four, so memory alone can force a point out. With two points of about
  // m bytes each, the budget of m + 1 has room for one of them but not for both.
  SetPointCacheLimits(PointCacheLimits{4, PointMemory(*p1) + 1});
  PointRef p2 = Cached(2);
  EXPECT_EQ(Cached(2), p2) << "the newest point stays, whatever its size";
  EXPECT_NE(Cached(1), p1) << "the older one left to keep within the budget";
}

TEST_F(BrowseTest, LoadFailuresAreReturnedAndNotCached) {
  // A well-formed name without a point and a name that is no point name at all fail with different
  // messages.
  auto missing = CachedPoint(*repo_, Name(7));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "restore point not found");
  auto bad = CachedPoint(*repo_, "../x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "unknown restore point");

  // The name that failed above now exists. Had the failure been remembered, this request would
  // still return it.
  SavePoints({7});
  EXPECT_TRUE(CachedPoint(*repo_, Name(7)));
}

// --- original paths ---

TEST(OriginalPathTest, Table) {
  // The three sources cover a folder, a network share and a drive root. The root already ends in a
  // backslash, so joining must not add a second: "D/Users/ann" becomes "D:\Users\ann".
  Point p = MakePoint({{"C:\\Data", "C_Data"}, {"\\\\nas\\share", "nas_share"}, {"D:\\", "D"}}, {});
  struct Case {
    std::string path, want;
  } cases[] = {
      {"C_Data", "C:\\Data"},
      {"C_Data/Docs/a.txt", "C:\\Data\\Docs\\a.txt"},
      {"nas_share/x/y.doc", "\\\\nas\\share\\x\\y.doc"},
      {"D/Users/ann", "D:\\Users\\ann"},
      {"c_data/a.txt", ""},  // labels match exactly
      {"E_Data/a.txt", ""},
      {"", ""},
  };
  // The label is the whole first path component; its source path replaces it and the remaining
  // slashes turn into backslashes. A label the point does not know, or an empty path, gives an
  // empty string.
  for (const auto& c : cases) EXPECT_EQ(OriginalPath(p, c.path), c.want) << c.path;
}

// --- browsing ---

TEST(BrowseListTest, TopShowsSourcesByLabelOrder) {
  // Old_src is no source of the point (a mirror whose job lost that
  // source): it keeps its own name rather than showing none.
  Point p = MakePoint({{"\\\\nas\\share", "nas_share"}, {"C:\\Data", "C_Data"}},
                              {F("C_Data/a.txt", 5), F("nas_share/b/c.txt", 7), F("nas_share/d.txt", 1),
                               F("Old_src/o.txt", 2)});
  // The sources were passed with nas_share first, so finding C_Data in front shows that labels
  // decide the order, not the source list. The displayed names would not give this order either,
  // as a backslash sorts before a lower-case c.
  auto items = Browse(p, "");
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[2].Name, "Old_src");
  EXPECT_EQ(items[2].Orig, "");
  EXPECT_EQ(items[0].Name, "C:\\Data");
  EXPECT_EQ(items[0].Path, "C_Data");
  EXPECT_EQ(items[0].Orig, "C:\\Data");
  EXPECT_EQ(items[1].Name, "\\\\nas\\share");
  // Totals take in files at every depth: nas_share has b/c.txt with 7 bytes and d.txt with 1,
  // hence 2 files and 8 bytes.
  EXPECT_EQ(items[1].Files, 2);
  EXPECT_EQ(items[1].Size, 8);
}

TEST(BrowseListTest, FolderListsFoldersThenFilesWithTotals) {
  // Empty exists through its own folder entry, while Sub has none and must be inferred from the
  // files below it. Docs2 shares the text prefix of Docs and must stay out of the listing.
  Point p = MakePoint({{"C:\\Data", "C_Data"}},
                              {F("C_Data/Docs/a.txt", 10), D("C_Data/Docs/Empty"), F("C_Data/Docs/Sub/x.doc", 3),
                               F("C_Data/Docs/Sub/deep/y.doc", 4), F("C_Data/Docs2/z", 1), F("C_Data/Docs/B.txt", 2)});
  // Slashes at either end of the requested path are ignored.
  auto items = Browse(p, "/C_Data/Docs/");
  // Folders come first, then files, each group sorted without regard to case: by bytes, B.txt
  // would precede a.txt. The folder deep is not listed itself but counts towards Sub.
  ASSERT_THAT(Names(items), ElementsAre("Empty", "Sub", "a.txt", "B.txt"));
  EXPECT_TRUE(items[0].Dir);
  EXPECT_EQ(items[0].Files, 0);
  EXPECT_EQ(items[0].Path, "C_Data/Docs/Empty");
  EXPECT_TRUE(items[0].ModTime.IsZero());
  // x.doc with 3 bytes and deep/y.doc with 4 make 2 files and 7 bytes.
  EXPECT_EQ(items[1].Files, 2);
  EXPECT_EQ(items[1].Size, 7);
  EXPECT_EQ(items[1].Orig, "C:\\Data\\Docs\\Sub");
  EXPECT_FALSE(items[2].Dir);
  EXPECT_EQ(items[2].Size, 10);
  EXPECT_EQ(items[2].ModTime.UnixNano(), kMtime);
  EXPECT_EQ(items[2].Orig, "C:\\Data\\Docs\\a.txt");
}

TEST(BrowseListTest, UnknownFoldersAreEmpty) {
  // Both entries begin with the text "C_Data/Docs", yet neither lies in a folder of that name; a
  // match has to end at a slash.
  Point p = MakePoint({{"C:\\Data", "C_Data"}}, {F("C_Data/Docs2/x"), F("C_Data/Docsx")});
  EXPECT_TRUE(Browse(p, "C_Data/Docs").empty());
  EXPECT_TRUE(Browse(p, "Nope").empty());
  EXPECT_TRUE(Browse(p, "C_Data/Docsx").empty()) << "a file is not a folder";
}

TEST(BrowseListTest, NamesSortWithoutRegardToCase) {
  // By bytes, C would come before a, and Ä2 before ä1. Folding case first makes the last pair ä1
  // and ä2, so the digit decides; the umlauts still follow the ASCII letters.
  Point p = MakePoint({{"C:\\D", "D"}}, {F("D/b"), F("D/Ä2"), F("D/C"), F("D/a"), F("D/ä1")});
  EXPECT_THAT(Names(Browse(p, "D")), ElementsAre("a", "b", "C", "ä1", "Ä2"));
}

// --- search ---

TEST(SearchTest, Table) {
  // The query is matched against the file's own name, so summary.txt is not found through its
  // folder Reports. Folder entries are never results.
  Point p = MakePoint({{"C:\\Data", "C_Data"}},
                              {F("C_Data/Q3 Report.xlsx"), F("C_Data/Reports/summary.txt"), D("C_Data/report"),
                               F("C_Data/x/ÄRGER.txt"), F("C_Data/x/report-2.doc"), F("C_Data/z.bin")});
  struct Case {
    std::string query;
    int limit;
    std::vector<std::string> want;
  } cases[] = {
      {"REPORT", 500, {"Q3 Report.xlsx", "report-2.doc"}},  // not the folder Reports, not the folder entry
      {"  report ", 1, {"Q3 Report.xlsx"}},
      {"ärger", 500, {"ÄRGER.txt"}},
      {"", 3, {"Q3 Report.xlsx", "summary.txt", "ÄRGER.txt"}},
      {"nothing", 500, {}},
      {"", 0, {}},
  };
  // Blanks around the query are dropped, an empty query matches every file, and the limit cuts the
  // list off in path order; a limit of 0 yields nothing.
  for (const auto& c : cases) EXPECT_EQ(Names(Search(p, c.query, c.limit)), c.want) << c.query;
  auto found = Search(p, "summary", 10);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].Path, "C_Data/Reports/summary.txt");
  EXPECT_EQ(found[0].Orig, "C:\\Data\\Reports\\summary.txt");
}

// --- find and versions ---

TEST(FindTest, ExactPathsOnly) {
  // A/c has no entry of its own and is merely implied by A/c/d, so find returns null for it even
  // though Browse would show such a folder.
  Point p = MakePoint({}, {F("A/a"), D("A/b"), F("A/b0"), F("A/c/d")});
  ASSERT_NE(find(p, "A/a"), nullptr);
  EXPECT_EQ(find(p, "A/a")->P, "A/a");
  ASSERT_NE(find(p, "A/b"), nullptr);
  EXPECT_TRUE(find(p, "A/b")->Dir);
  EXPECT_EQ(find(p, "A/c"), nullptr);
  EXPECT_EQ(find(p, "A/zz"), nullptr);
  EXPECT_EQ(find(p, ""), nullptr);
}

// A version is named after the oldest point of its run: one, one, one, two, two gives points 4 and
// 1. A point without the file does not end a run, so "one", absent, "one" in points 2 to 4 is a
// single version, dated from point 2.
TEST_F(BrowseTest, VersionsCollapseRunsOfTheSameContent) {
  struct Case {
    std::string name;
    // Content per point 1..5: "" = file absent.
    std::vector<std::string> contents;
    std::vector<std::string> want;  // point names of the versions, newest first
  } cases[] = {
      {"changed in 4", {"one", "one", "one", "two", "two"}, {Name(4), Name(1)}},
      {"gap in 3", {"", "one", "", "one", ""}, {Name(2)}},
      {"every point new", {"a", "b", "c", "d", "e"}, {Name(5), Name(4), Name(3), Name(2), Name(1)}},
      {"never there", {"", "", "", "", ""}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (int d = 1; d <= 5; ++d) {
      std::vector<Entry> entries{F("Src/other")};
      // The modification time is the same in every point, and "one" and "two" are equally long, so
      // the content alone can tell those versions apart.
      if (!c.contents[d - 1].empty()) entries.push_back(File("Src/f.txt", c.contents[d - 1], kMtime + 1));
      Save(Name(d), {{P("src"), "Src"}}, entries, Started(d));
    }
    // Every case saves over the same five point names, so points cached by the previous case must
    // be dropped before reading.
    ForgetCache(P("repo"));
    auto v = Versions(*repo_, "Src/f.txt");
    ASSERT_TRUE(v) << v.error().message();
    std::vector<std::string> got;
    for (const auto& x : *v) got.push_back(x.Point);
    EXPECT_EQ(got, c.want);
    if (!v->empty()) {
      // The oldest version carries the start time of its point; the day is the digit at index 9 of
      // the point's name.
      EXPECT_EQ(v->back().Taken.UnixNano(), Started(std::stoi(c.want.back().substr(9, 1))).UnixNano());
      EXPECT_EQ(v->front().ModTime.UnixNano(), kMtime + 1);
    }
  }
}

TEST_F(BrowseTest, VersionsTellSameSizeAndTimeApartByContent) {
  // Same size and time, other blobs: another version.
  Save(Name(1), {}, {File("Src/f", "aaa")}, Started(1));
  Save(Name(2), {}, {File("Src/f", "bbb")}, Started(2));
  auto v = Versions(*repo_, "Src/f");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->size(), 2u);
}

TEST_F(BrowseTest, VersionsPassOverPointsThatCannotBeLoaded) {
  SavePoints({1, 2});
  // A cached copy of point 2 would hide the garbage written next.
  ForgetCache(P("repo"));
  testing::TempDirTest::WriteHost(P("repo/points/" + Name(2) + ".hbp"), "garbage");
  auto v = Versions(*repo_, "Src/a.txt");
  ASSERT_TRUE(v) << v.error().message();
  ASSERT_EQ(v->size(), 1u);
  EXPECT_EQ((*v)[0].Point, Name(1));

  // One unreadable point is passed over, but without the folder there is no list of points to go
  // through, so the whole call fails.
  stdfs::remove_all(P("repo/points"));
  EXPECT_FALSE(Versions(*repo_, "Src/a.txt")) << "a listing failure is returned";
}

// --- records ---

TEST(BrowseJSONTest, KeysInOrderAndLeftOutWhenEmpty) {
  // A file leaves out "files", and an item without an original path leaves out "orig". Size and
  // time are written even when zero, as the folder below shows with 0 and the year 0001.
  Item file;
  file.Name = "a.txt";
  file.Path = "C_Data/a.txt";
  file.Size = 3;
  file.ModTime = Time::FromUnixNano(kMtime);
  file.Orig = "C:\\Data\\a.txt";
  EXPECT_EQ(DumpJSON(file.ToJSON()),
            R"({"name":"a.txt","path":"C_Data/a.txt","dir":false,"size":3,)"
            R"("mod_time":"2024-03-05T10:00:00.123456789Z","orig":"C:\\Data\\a.txt"})");
  Item dir;
  dir.Name = "X";
  dir.Path = "L/X";
  dir.Dir = true;
  dir.Files = 2;
  EXPECT_EQ(DumpJSON(dir.ToJSON()),
            R"({"name":"X","path":"L/X","dir":true,"size":0,"files":2,"mod_time":"0001-01-01T00:00:00Z"})");
  Version v;
  v.Point = "2024-03-05_143000";
  v.Taken = Mar5();
  v.Size = 9;
  v.ModTime = Time::FromUnixNano(kMtime);
  EXPECT_EQ(DumpJSON(v.ToJSON()), R"({"point":"2024-03-05_143000","taken":"2024-03-05T14:30:00Z","size":9,)"
                                  R"("mod_time":"2024-03-05T10:00:00.123456789Z"})");
}

TEST(LowerTextTest, Table) {
  // The invalid-bytes case splits its literals because A is a hexadecimal digit and would
  // otherwise be read as part of the escape before it. The A is still lowered although invalid
  // bytes precede it.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"ABC xyz 09", "abc xyz 09"}, {"ÄÖÜ ß", "äöü ß"},     {"ŁÓDŹ", "łódź"},
      {"ΑΘΗΝΑ", "αθηνα"},           {"МОСКВА", "москва"},   {"ＡＢ", "ａｂ"},
      {"\xff\xfe" "A", "\xff\xfe" "a"},  // invalid UTF-8 stays
  };
  for (const auto& c : cases) EXPECT_EQ(lowerText(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace vw::repo
