// The DISM runner: captures drives into Windows image files, appends to
// them and counts their images. Also used by the recovery-medium builder
// for its own DISM steps.
//
// DISM is started by its full path in the system folder, never through a
// search path. Its arguments reach it whole: each is quoted by the Windows
// rules (platform/process.h), so no text in a job's name can end an
// argument early or add an option.
//
// Its output (standard output and standard error in one stream) is read as
// pieces ended by a carriage return or a line feed, so that each progress
// update is a piece of its own. Progress pieces are parsed and dropped; of
// the others only the last 40 are kept. A piece longer than 1 MiB is cut
// there and the reading goes on, so a capture can never stop on a full
// pipe. The stand-in dism.exe (tools/dism.cpp) makes real WIM files.
//
// Nothing here keeps state or takes a lock: the capture configuration file
// and the scratch folder in the data folder are shared by all captures,
// which run one at a time because the image job and the recovery build
// hold the single disk-task slot while they use DISM.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace vw::image {

// A percentage from 0 to 100.
using ProgressFn = std::function<void(double percent)>;
using MessageFn = std::function<void(const std::string& msg)>;

// Pieces kept, and the longest piece.
inline constexpr size_t kDismKeptPieces = 40;
inline constexpr size_t kDismMaxPiece = 1u << 20;
// Lines at the end of DISM's own log looked at after a failed capture.
inline constexpr size_t kDismLogLines = 8;
// How much of the end of DISM's own log is read.
inline constexpr size_t kDismLogTail = 256u << 10;

// The capture configuration file's name and exact text (253 bytes).
inline constexpr const char* kWimscriptName = "wimscript.ini";
extern const std::string_view kWimscript;
inline constexpr const char* kScratchName = "dism-scratch";

// %SystemRoot%\System32\dism.exe.
std::string dismExe();
// %SystemRoot%\Logs\DISM\dism.log.
std::string dismLogPath();

// The number of the first progress pattern in a piece ("45.0%" -> 45):
// one to three digits, optionally a point and one digit, then "%".
std::optional<double> progressOf(std::string_view piece);
// Whether a piece is a progress update: it matches the pattern and holds "[".
bool isProgressPiece(std::string_view piece);
// The highest number n of a line "Index : n" (white space around the colon
// optional) at the start of a line; 0 when there is none.
int64_t highestIndex(std::string_view output);

// Reads DISM's output stream as it arrives.
class DismReader {
 public:
  explicit DismReader(ProgressFn progress = {}) : progress_(std::move(progress)) {}
  // Takes the next bytes of the stream.
  void Feed(std::string_view bytes);
  // Ends the stream: the rest is a last piece.
  void Finish();
  // The kept pieces, oldest first.
  const std::deque<std::string>& Kept() const { return kept_; }
  // The kept pieces joined with line feeds.
  std::string Output() const;
  // The line that names a failure: the last kept piece that contains
  // "error" or "Error", else the last kept piece; "" when none was kept.
  std::string FailureLine() const;

 private:
  void endPiece();

  ProgressFn progress_;
  std::string piece_;
  bool cut_ = false;  // the current piece reached kDismMaxPiece
  std::deque<std::string> kept_;
};

struct DismResult {
  std::string Output;  // the kept pieces joined with line feeds
  std::optional<Error> Err;
};

// Runs DISM once with args. On a non-zero exit the failure's text is
// FailureLine (the run's own failure text when nothing was kept); the
// failure wraps the run's own, so a cancellation is still one (Is). The
// process is killed when ctx ends. progress may be empty.
DismResult runDism(const Context& ctx, const std::vector<std::string>& args, const ProgressFn& progress);

// The arguments of a capture into a new file (append false, ten arguments)
// or of an append to an existing file (nine).
std::vector<std::string> captureArgs(const std::string& imageFile, const std::string& captureDir,
                                     const std::string& name, bool append, const std::string& description,
                                     const std::string& configFile, const std::string& scratchDir);

// Captures captureDir into imageFile (a new file, or one more image when
// append). Writes the configuration file into the data folder first (mode
// 0600), uses a scratch folder there that is removed when the capture ends,
// and after a failure passes each line with "Error" of the last lines of
// DISM's own log to log as "DISM: " + the line. Returns DISM's failure
// unchanged.
Status dismCapture(const Context& ctx, const std::string& imageFile, const std::string& captureDir,
                   const std::string& name, bool append, const std::string& description,
                   const ProgressFn& progress, const MessageFn& log);

// The number of images in imageFile (its highest listed index), read within
// 600 seconds; 0 with the failure when DISM fails.
Result<int64_t> dismImageCount(const Context& ctx, const std::string& imageFile);

}  // namespace vw::image
