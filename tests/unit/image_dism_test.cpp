// The DISM runner: reading DISM's output (pieces, progress, the kept lines,
// the failure line, overlong pieces), the arguments of captures and appends
// as the stand-in dism.exe receives them, the capture configuration and
// scratch folder, DISM's own log after a failure, and image counts, against
// real WIM files made by the stand-in through wimlib.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "image/dism.h"
#include "image_fixture.h"
#include "platform/fs.h"
#include "platform/winsys.h"

namespace vw::image {
namespace {

using namespace std::chrono_literals;
using testing::ImageMachine;

std::vector<std::string> kept(const DismReader& r) { return {r.Kept().begin(), r.Kept().end()}; }

TEST(DismReader, ProgressPiecesAreDroppedAndTheLastFortyLinesKept) {
  std::vector<double> seen;
  DismReader r([&](double p) { seen.push_back(p); });
  // Fed in small slices, so pieces and CRLF pairs straddle the slices.
  std::string stream =
      "\r\nDeployment Image Servicing and Management tool\r\n"
      "[==                         4.0%                           ]\r"
      "[=====================100.0%=============================]\r"
      "Saving image: 45% of the files\n"
      "[=== 12% ===]\r"
      "The operation completed successfully.\r\n";
  // A bare CR ends a piece just as LF does, which is how DISM redraws its bar. substr shortens the
  // last slice by itself when fewer than three bytes are left.
  for (size_t i = 0; i < stream.size(); i += 3) r.Feed(std::string_view(stream).substr(i, 3));
  r.Finish();
  // The 45 of "Saving image: 45% of the files" is missing here because that line has no bar around
  // its number; it is kept as ordinary output instead.
  EXPECT_EQ(seen, (std::vector<double>{4.0, 100.0, 12.0}));
  EXPECT_EQ(kept(r), (std::vector<std::string>{"Deployment Image Servicing and Management tool",
                                               "Saving image: 45% of the files",
                                               "The operation completed successfully."}));
  EXPECT_EQ(r.Output(),
            "Deployment Image Servicing and Management tool\nSaving image: 45% of the files\n"
            "The operation completed successfully.");

  DismReader many;
  for (int i = 1; i <= 45; ++i) many.Feed("line " + std::to_string(i) + "\n");
  many.Feed("[= 50.0% =]");  // the unended last piece counts too, and is progress
  many.Finish();
  ASSERT_EQ(many.Kept().size(), 40u);
  EXPECT_EQ(many.Kept().front(), "line 6");
  EXPECT_EQ(many.Kept().back(), "line 45");
}

TEST(DismReader, FailureLineIsTheLastThatNamesAnError) {
  // The search wants "Error" or "error" in exactly these spellings and takes the last match, even
  // when other lines follow it. With no match the last kept line stands in, and with nothing kept
  // the result is empty.
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::string want;
  } cases[] = {
      {"DISM's error block", {"Deployment Image Servicing and Management tool", "Error: 87",
                              "The parameter is incorrect.", "The DISM log file can be found at C:\\Windows\\Logs\\DISM\\dism.log"},
       "Error: 87"},
      {"lower case counts", {"Error: 5", "an error occurred while saving", "Done."}, "an error occurred while saving"},
      {"neither word: the last line", {"Saving image", "Access is denied."}, "Access is denied."},
      {"other spellings do not count", {"ERROR: 1", "Failed."}, "Failed."},
      {"nothing kept", {}, ""},
  };
  for (const auto& c : cases) {
    DismReader r;
    for (const auto& l : c.lines) r.Feed(l + "\r\n");
    r.Finish();
    EXPECT_EQ(r.FailureLine(), c.want) << c.name;
  }
}

TEST(DismReader, AnOverlongPieceIsCutAndTheReadingGoesOn) {
  DismReader r;
  const std::string big(3 * kDismMaxPiece, 'x');
  // The piece is three times the limit and arrives over many Feed calls, so the limit must hold
  // across calls and not just within one.
  for (size_t i = 0; i < big.size(); i += 64 * 1024) r.Feed(std::string_view(big).substr(i, 64 * 1024));
  r.Feed("\nError: 5\n");
  r.Finish();
  // Two lines mean the surplus was thrown away up to the line end, not turned into further lines
  // that would push useful ones out of the forty.
  ASSERT_EQ(r.Kept().size(), 2u);
  EXPECT_EQ(r.Kept()[0].size(), kDismMaxPiece);
  EXPECT_EQ(r.Kept()[1], "Error: 5");
}

TEST(DismPatterns, ImageCountIsTheHighestIndexAtALineStart) {
  // The result is the highest index, not the number of index lines: 1, 3, 2 gives 3. An indented
  // line, a longer word or a missing number does not count, an empty value must not borrow from
  // the next line, and twenty nines overflow int64_t and give 0.
  struct Case {
    const char* out;
    int64_t want;
  } cases[] = {
      {"Details for image : E:\\C.wim\n\nIndex : 1\nName : C 1\nIndex : 3\nName : C 3\nIndex : 2\n", 3},
      {"Index:7", 7},
      {"Index\t:\t04\nName : x", 4},
      {"  Index : 9\nSub Index : 8\nIndexes : 6\n", 0},
      {"Index : \nIndex : x1", 0},
      {"Index : 99999999999999999999", 0},
      {"The operation completed successfully.", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(highestIndex(c.out), c.want) << c.out;

  EXPECT_EQ(progressOf("[=== 45.0% ===]"), 45.0);
  // At most three digits are taken before the decimal point, so the match starts at the 2. The
  // value is not limited to 100.
  EXPECT_EQ(progressOf("1234.5%"), 234.5);
  EXPECT_FALSE(progressOf("no percent here").has_value());
  EXPECT_FALSE(isProgressPiece("Saved 45% so far"));
}

class DismRun : public ImageMachine {};

TEST_F(DismRun, FailuresReportDismsOwnLine) {
  ScriptDism({
      {{"match", "/ImageFile:E:\\banner.wim"},
       {"output", "\r\nDeployment Image Servicing and Management tool\r\nVersion: 10.0\r\n\r\nError: 87\r\n\r\n"
                  "The parameter is incorrect.\r\n\r\nThe DISM log file can be found at C:\\Windows\\Logs\\DISM\\dism.log\r\n"},
       {"exit", 87}},
      {{"match", "/ImageFile:E:\\silent.wim"}, {"exit", 2}},
      {{"match", "/ImageFile:E:\\ok.wim"}, {"output", "[== 50.0% ==]\rIndex : 1\r\n"}, {"exit", 0}},
  });
  DismResult banner = runDism(Context(), {"/Get-ImageInfo", "/ImageFile:E:\\banner.wim"}, {});
  ASSERT_TRUE(banner.Err);
  // The log file hint is the last line, yet the "Error" line is reported, as FailureLine would
  // choose it.
  EXPECT_EQ(banner.Err->message(), "Error: 87");
  // The blank lines between DISM's paragraphs are gone, and CRLF has become a single LF.
  EXPECT_EQ(banner.Output,
            "Deployment Image Servicing and Management tool\nVersion: 10.0\nError: 87\nThe parameter is incorrect.\n"
            "The DISM log file can be found at C:\\Windows\\Logs\\DISM\\dism.log");

  DismResult silent = runDism(Context(), {"/Get-ImageInfo", "/ImageFile:E:\\silent.wim"}, {});
  ASSERT_TRUE(silent.Err);
  // With no output there is no failure line to quote, so the message falls back to the exit status
  // and is never empty.
  EXPECT_EQ(silent.Err->message(), "exit status 2");
  EXPECT_EQ(silent.Output, "");

  std::vector<double> seen;
  DismResult ok = runDism(Context(), {"/Get-ImageInfo", "/ImageFile:E:\\ok.wim"}, [&](double p) { seen.push_back(p); });
  EXPECT_FALSE(ok.Err);
  // Progress goes to the callback alone, so text searched for "Index" lines later is free of bars.
  EXPECT_EQ(ok.Output, "Index : 1");
  EXPECT_EQ(seen, std::vector<double>{50.0});
}

TEST_F(DismRun, AHugeLineNeitherHangsTheReadNorGrowsWithoutBound) {
  // A single line of 3 MiB: more than a pipe holds and more than a piece.
  ScriptDism({{{"match", "/ImageFile:E:\\huge.wim"},
               {"output", std::string(3 << 20, 'y') + "\nError: 1392\n"},
               {"exit", 1392}}});
  auto t0 = std::chrono::steady_clock::now();
  // The timeout is a backstop: if the pipe were not drained, the child would block on writing
  // while the parent waited for it to end.
  DismResult r = runDism(Context().WithTimeout(60s), {"/Get-ImageInfo", "/ImageFile:E:\\huge.wim"}, {});
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err->message(), "Error: 1392");
  // The long line is cut to kDismMaxPiece, and the 12 bytes of the line break and "Error: 1392"
  // follow whole.
  EXPECT_EQ(r.Output.size(), kDismMaxPiece + std::string("\nError: 1392").size());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
}

TEST_F(DismRun, StoppingKillsDismAndKeepsTheCancellation) {
  ScriptDism({{{"match", "/ImageFile:E:\\slow.wim"}, {"sleep_ms", 30000}}});
  Context ctx = Context().WithCancel();
  // runDism blocks this thread, so the cancel has to come from another one. The lambda holds ctx
  // by reference and must be finished before ctx goes away.
  std::thread stopper([&] {
    std::this_thread::sleep_for(200ms);
    ctx.Cancel();
  });
  auto t0 = std::chrono::steady_clock::now();
  DismResult r = runDism(ctx, {"/Get-ImageInfo", "/ImageFile:E:\\slow.wim"}, {});
  // Joined before the first ASSERT, because a failing ASSERT returns from the test and destroying
  // a thread that is still joinable ends the whole program.
  stopper.join();
  ASSERT_TRUE(r.Err);
  // A killed process also ends badly, but callers must be able to tell a stop from a failure, so
  // ErrCanceled has to win over an exit status or output line.
  EXPECT_TRUE(Is(*r.Err, ErrCanceled)) << r.Err->message();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}

class DismCaptureTest : public ImageMachine {
 protected:
  // The blank in the folder name is deliberate, as it makes these captures depend on correct
  // argument quoting.
  void SetUp() override {
    ImageMachine::SetUp();
    WriteHost("c/Some Folder/a.txt", "alpha");
    WriteHost("c/Some Folder/sub/b.txt", "bravo");
  }
};

TEST_F(DismCaptureTest, NewCaptureThenAppendMakeARealWimWithArgumentsWhole) {
  // A name that tries to end its argument and add an option of its own.
  const std::string desc = "Office \"PC\" /ScratchDir:C:\\ \\ on OFFICE-PC";
  const std::string wim = "E:\\Images\\C.wim";
  std::filesystem::create_directories(Host("e/Images"));
  std::vector<double> seen;
  // This source ends in two backslashes and the one of the append below in none; both must reach
  // DISM with exactly one.
  ASSERT_TRUE(dismCapture(Context(), wim, "C:\\Some Folder\\\\", "C 2026-12-16 13:20", false, desc,
                          [&](double p) { seen.push_back(p); }, {}));
  // Changed between the two runs, so image 1 must hold the old text and image 2 the new one.
  WriteHost("c/Some Folder/a.txt", "alpha, changed");
  ASSERT_TRUE(dismCapture(Context(), wim, "C:\\Some Folder", "C 2026-12-16 13:40", true, desc, {}, {}));

  const std::string data = platform::dataDir();
  const std::string config = winpath::Join(data, "wimscript.ini"), scratch = winpath::Join(data, "dism-scratch");
  // Read before dismImageCount is called, since that starts DISM too and would add a third entry.
  auto runs = DismRuns();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0], (std::vector<std::string>{"/Capture-Image", "/English", "/ImageFile:" + wim,
                                                "/CaptureDir:C:\\Some Folder\\", "/Name:C 2026-12-16 13:20",
                                                "/Description:" + desc, "/ConfigFile:" + config,
                                                "/ScratchDir:" + scratch, "/CheckIntegrity", "/Compress:fast"}));
  // There is no /Compress here: DISM accepts it for a new capture, while an append keeps the
  // compression the file already has.
  EXPECT_EQ(runs[1], (std::vector<std::string>{"/Append-Image", "/English", "/ImageFile:" + wim,
                                                "/CaptureDir:C:\\Some Folder\\", "/Name:C 2026-12-16 13:40",
                                                "/Description:" + desc, "/ConfigFile:" + config,
                                                "/ScratchDir:" + scratch, "/CheckIntegrity"}));
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), 100.0);

  auto images = testing::wimImages(Host("e/Images/C.wim"));
  ASSERT_EQ(images.size(), 2u);
  EXPECT_EQ(images[0].name, "C 2026-12-16 13:20");
  EXPECT_EQ(images[1].description, desc);
  // WIM images count from 1. The test's root folder serves as the place to extract into.
  EXPECT_EQ(testing::wimFiles(Host("e/Images/C.wim"), 1, root_)["a.txt"], "alpha");
  EXPECT_EQ(testing::wimFiles(Host("e/Images/C.wim"), 2, root_)["a.txt"], "alpha, changed");
  auto count = dismImageCount(Context(), wim);
  ASSERT_TRUE(count) << count.error().message();
  EXPECT_EQ(*count, 2);

  // The configuration stays, byte for byte and owner-only; the scratch
  // folder is gone.
  EXPECT_EQ(kWimscript.size(), 253u);
  EXPECT_EQ(ReadHost("c/ProgramData/Vaultwick/wimscript.ini"), kWimscript);
  struct stat st;
  ASSERT_EQ(::stat(Host("c/ProgramData/Vaultwick/wimscript.ini").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(Host("c/ProgramData/Vaultwick/dism-scratch")));
}

TEST_F(DismCaptureTest, ADataFolderWithABlankStillReachesDism) {
  // Every path DISM gets then holds a blank, and the capture folder ends in
  // a backslash: quoting that swallowed the closing quote would fail here.
  setenv("QMB_DATA", "C:\\Vault Data", 1);
  std::filesystem::create_directories(Host("e/Images"));
  Status st = dismCapture(Context(), "E:\\Images\\Blank Name.wim", "C:\\Some Folder\\", "C 1", false, "x", {}, {});
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(testing::wimImages(Host("e/Images/Blank Name.wim")).size(), 1u);
  // QMB_DATA was changed after SetUp, so the file landing here shows that the data folder is
  // looked up during the capture.
  EXPECT_TRUE(std::filesystem::exists(Host("c/Vault Data/wimscript.ini")));
}

TEST_F(DismCaptureTest, AFailedCaptureAddsTheErrorLinesOfDismsLogAndRemovesScratch) {
  const std::string errorBlock = "\r\nError: 112\r\n\r\nThere is not enough space on the disk.\r\n";
  std::string longLog;
  // Twelve lines follow the old failure, so the last eight are steps 4 to 11 and the failure lies
  // well above them. The modulo keeps the seconds to one digit.
  for (int i = 0; i < 12; ++i) longLog += "2026-12-16 13:20:0" + std::to_string(i % 10) + ", Info DISM step " + std::to_string(i) + "\n";
  ScriptDism({
      {{"match", "E:\\three.wim"},
       {"output", errorBlock},
       {"exit", 112},
       {"log", "2026-12-16 13:20:00, Info  DISM start\n  2026-12-16 13:20:01, Error DISM DISM.EXE: disk full - hr:0x80070070  \n"
               "2026-12-16 13:20:02, Info  DISM end\n\n"}},
      {{"match", "E:\\quiet.wim"},
       {"output", errorBlock},
       {"exit", 112},
       // An "Error" line above the last eight lines is not looked at.
       {"log", "2026-12-16 13:19:00, Error DISM old failure\n" + longLog}},
  });
  std::vector<std::string> logged;
  Status three = dismCapture(Context(), "E:\\three.wim", "C:\\Some Folder", "C 1", false, "d", {},
                             [&](const std::string& m) { logged.push_back(m); });
  ASSERT_FALSE(three);
  EXPECT_EQ(three.error().message(), "Error: 112");
  // One of three log lines is passed on: the Info lines are left out, the blanks around the Error
  // line are trimmed and "DISM: " is put in front.
  EXPECT_EQ(logged, std::vector<std::string>{"DISM: 2026-12-16 13:20:01, Error DISM DISM.EXE: disk full - hr:0x80070070"});
  EXPECT_FALSE(std::filesystem::exists(Host("c/ProgramData/Vaultwick/dism-scratch")));

  // Emptied so that the check below sees nothing but the second capture's messages.
  logged.clear();
  Status quiet = dismCapture(Context(), "E:\\quiet.wim", "C:\\Some Folder", "C 1", false, "d", {},
                             [&](const std::string& m) { logged.push_back(m); });
  ASSERT_FALSE(quiet);
  // Finding nothing in the log does not soften the result: the capture still fails, just without
  // extra lines.
  EXPECT_TRUE(logged.empty());
}

TEST_F(DismCaptureTest, ImageCountReadsTheListing) {
  ScriptDism({
      {{"match", "E:\\three.wim"},
       {"output", "Details for image : E:\\three.wim\r\n\r\nIndex : 1\r\nName : a\r\nIndex : 2\r\nName : b\r\n"
                  "Index : 3\r\nName : c\r\n\r\nThe operation completed successfully.\r\n"}},
      {{"match", "E:\\none.wim"}, {"output", "The operation completed successfully.\r\n"}},
  });
  auto three = dismImageCount(Context(), "E:\\three.wim");
  ASSERT_TRUE(three);
  EXPECT_EQ(*three, 3);
  auto none = dismImageCount(Context(), "E:\\none.wim");
  ASSERT_TRUE(none);
  // A listing without index lines is a successful answer of 0, unlike the missing file below,
  // which is an error. Callers must test the result before its value.
  EXPECT_EQ(*none, 0);
  // The real stand-in on a file that is not there.
  auto missing = dismImageCount(Context(), "E:\\missing.wim");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Error: 2");
  // /English matters because the reader looks for the words "Index" and "Error", which a localised
  // DISM would print in another language.
  EXPECT_EQ(DismRuns().back(), (std::vector<std::string>{"/English", "/Get-ImageInfo", "/ImageFile:E:\\missing.wim"}));
}

}  // namespace
}  // namespace vw::image
