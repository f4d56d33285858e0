/*
 * Runs DISM as a child process and turns its output into progress, kept text and image counts.
 * RunProcess hands raw bytes to DismReader::Feed, which cuts them into pieces; endPiece sends
 * progress to the callback and queues the rest. After Finish, runDism takes the kept text and, on
 * failure, the line that explains it. Two callers build on runDism: dismCapture prepares the
 * shared files and images a drive, and dismImageCount reads an image file's list back.
 */
#include "image/dism.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "base/text.h"
#include "base/winpath.h"
#include "platform/fs.h"
#include "platform/pathmap.h"
#include "platform/process.h"
#include "platform/winsys.h"

namespace vw::image {

namespace {

// Plain comparisons, since the <cctype> functions depend on the locale and are undefined for the
// negative char values that UTF-8 bytes can have.
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

constexpr auto kCountLimit = std::chrono::seconds(600);

// The last lines of DISM's own log that name an error.
void logTailErrors(const MessageFn& log) {
  auto& fs = platform::fs();
  const std::string path = dismLogPath();
  auto f = fs.OpenRead(path);
  if (!f) return;
  auto info = fs.Stat(path);
  if (!info) return;
  // DISM's log grows without end; its last lines are all that is wanted.
  const int64_t off = std::max<int64_t>(0, info->size - static_cast<int64_t>(kDismLogTail));
  // For a log of 1,000,000 bytes this reads 262,144 bytes from offset 737,856; a log smaller than
  // the tail is read from its start.
  std::string text(static_cast<size_t>(info->size - off), '\0');
  size_t got = 0;
  while (got < text.size()) {
    auto n = (*f)->ReadAt(text.data() + got, text.size() - got, off + static_cast<int64_t>(got));
    if (!n || *n == 0) break;
    got += *n;
  }
  text.resize(got);
  text = TrimSpace(text);
  if (text.empty()) return;
  std::vector<std::string> lines = Split(text, "\n");
  size_t from = lines.size() > kDismLogLines ? lines.size() - kDismLogLines : 0;
  for (size_t i = from; i < lines.size(); ++i) {
    if (lines[i].find("Error") != std::string::npos) log("DISM: " + TrimSpace(lines[i]));
  }
}

}  // namespace

const std::string_view kWimscript =
    "[ExclusionList]\n"
    "\\$ntfs.log\n"
    "\\hiberfil.sys\n"
    "\\pagefile.sys\n"
    "\\swapfile.sys\n"
    "\"\\System Volume Information\"\n"
    "\\RECYCLER\n"
    "\\$Recycle.Bin\\*\n"
    "\\Windows\\CSC\n"
    // The shadow-copy links of the default data folder: a snapshot of the
    // system drive would otherwise hold links to itself.
    "\\ProgramData\\Vaultwick\\snap\n"
    "\n"
    "[CompressionExclusionList]\n"
    "*.mp3\n"
    "*.mp4\n"
    "*.zip\n"
    "*.cab\n"
    "*.7z\n"
    "*.rar\n"
    "*.jpg\n"
    "\\WINDOWS\\inf\\*.pnf\n";

std::string dismExe() {
  std::string p = winpath::Join({platform::SystemRoot(), "System32", "dism.exe"});
  (void)platform::PlaceStandIn(p, "dism");
  return p;
}

std::string dismLogPath() { return winpath::Join({platform::SystemRoot(), "Logs", "DISM", "dism.log"}); }

// In "45.0%" a run of three digits fails at the point, a run of two matches, and the text before
// "%" gives 45.0. In "7%" only a run of one fits, and the last test returns 7.
std::optional<double> progressOf(std::string_view s) {
  // Leftmost match first; at one place the longest digit run, with its
  // fraction, is tried first.
  for (size_t i = 0; i < s.size(); ++i) {
    if (!isDigit(s[i])) continue;
    for (size_t k = 3; k >= 1; --k) {
      if (i + k > s.size()) continue;
      bool digits = true;
      for (size_t d = i; d < i + k; ++d) digits = digits && isDigit(s[d]);
      if (!digits) continue;
      size_t e = i + k;
      if (e + 2 < s.size() && s[e] == '.' && isDigit(s[e + 1]) && s[e + 2] == '%') {
        return std::strtod(std::string(s.substr(i, k + 2)).c_str(), nullptr);
      }
      if (e < s.size() && s[e] == '%') return std::strtod(std::string(s.substr(i, k)).c_str(), nullptr);
    }
  }
  return std::nullopt;
}

bool isProgressPiece(std::string_view piece) {
  // The bracket tells DISM's progress bar from an ordinary sentence with a percentage in it, which
  // is kept as output.
  return piece.find('[') != std::string_view::npos && progressOf(piece).has_value();
}

// Takes the highest number and does not count lines, because the text from DismReader holds only
// the last 40 pieces. A file with many images has its early entries dropped, while the last index
// still gives the number of images.
int64_t highestIndex(std::string_view out) {
  int64_t best = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    if (i > 0 && out[i - 1] != '\n') continue;
    if (out.substr(i, 5) != "Index") continue;
    size_t p = i + 5;
    while (p < out.size() && isSpace(out[p])) ++p;
    if (p >= out.size() || out[p] != ':') continue;
    ++p;
    while (p < out.size() && isSpace(out[p])) ++p;
    size_t start = p;
    while (p < out.size() && isDigit(out[p])) ++p;
    if (p == start) continue;
    // Leading zeros go first, so that "0000000012" counts as 12 and is not refused for its length.
    // At most nine digits reach strtoll, so it cannot overflow.
    std::string_view digits = out.substr(start, p - start);
    while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
    // An index no image file can reach is not a count.
    if (digits.size() > 9) continue;
    best = std::max<int64_t>(best, std::strtoll(std::string(digits).c_str(), nullptr, 10));
  }
  return best;
}

// A piece may be spread over several calls, so piece_ and cut_ carry it between them. The empty
// piece inside a CR LF pair is dropped by endPiece.
void DismReader::Feed(std::string_view bytes) {
  for (char c : bytes) {
    if (c == '\r' || c == '\n') {
      endPiece();
      continue;
    }
    if (piece_.size() < kDismMaxPiece) {
      piece_ += c;
    } else {
      cut_ = true;
    }
  }
}

void DismReader::Finish() { endPiece(); }

void DismReader::endPiece() {
  // The byte limit can fall inside a UTF-8 character, so a cut piece goes through Utf8Cut first.
  std::string piece = TrimSpace(cut_ ? Utf8Cut(piece_, kDismMaxPiece) : piece_);
  piece_.clear();
  cut_ = false;
  if (piece.empty()) return;
  // Progress is dropped even without a callback, so that it cannot push real messages out of the
  // queue.
  if (isProgressPiece(piece)) {
    if (progress_) {
      if (auto pct = progressOf(piece)) progress_(*pct);
    }
    return;
  }
  kept_.push_back(std::move(piece));
  if (kept_.size() > kDismKeptPieces) kept_.pop_front();
}

std::string DismReader::Output() const {
  std::string out;
  for (const auto& p : kept_) {
    if (!out.empty()) out += '\n';
    out += p;
  }
  return out;
}

std::string DismReader::FailureLine() const {
  // Searches from the end because DISM can print further lines, such as where its log is, after
  // the error itself.
  for (auto it = kept_.rbegin(); it != kept_.rend(); ++it) {
    if (it->find("error") != std::string::npos || it->find("Error") != std::string::npos) return *it;
  }
  return kept_.empty() ? "" : kept_.back();
}

DismResult runDism(const Context& ctx, const std::vector<std::string>& args, const ProgressFn& progress) {
  DismReader reader(progress);
  platform::ProcessSpec proc;
  proc.program = dismExe();
  proc.argv0 = "dism.exe";
  proc.cmdLine = platform::CommandLine(args);
  proc.keepOutput = false;
  proc.onOutput = [&](std::string_view bytes) { reader.Feed(bytes); };
  platform::RunOutput run = platform::RunProcess(ctx, proc);
  reader.Finish();
  DismResult res;
  res.Output = reader.Output();
  if (run.err) {
    // A start failure (no pipe, no program) is reported as it is.
    if (run.exitCode < 0 && !ctx.Done()) {
      res.Output.clear();
      res.Err = run.err;
      return res;
    }
    // A cancelled run arrives here even with a negative exit code, so its error is wrapped and can
    // still be recognised as a cancellation.
    std::string line = reader.FailureLine();
    res.Err = line.empty() ? *run.err : Error::WrapText(line, *run.err);
  }
  return res;
}

std::vector<std::string> captureArgs(const std::string& imageFile, const std::string& captureDir,
                                     const std::string& name, bool append, const std::string& description,
                                     const std::string& configFile, const std::string& scratchDir) {
  // Makes the folder end in exactly one backslash, whether it came with none, one or several.
  std::string dir = captureDir;
  while (!dir.empty() && dir.back() == '\\') dir.pop_back();
  dir += '\\';
  // /English is needed for the parsing: highestIndex and FailureLine look for English words,
  // whatever the language of Windows.
  std::vector<std::string> args = {
      append ? "/Append-Image" : "/Capture-Image",
      "/English",
      "/ImageFile:" + imageFile,
      "/CaptureDir:" + dir,
      "/Name:" + name,
      "/Description:" + description,
      "/ConfigFile:" + configFile,
      "/ScratchDir:" + scratchDir,
      "/CheckIntegrity",
  };
  // DISM takes the compression only when it creates the file; an append goes by what the file
  // already has.
  if (!append) args.push_back("/Compress:fast");
  return args;
}

Status dismCapture(const Context& ctx, const std::string& imageFile, const std::string& captureDir,
                   const std::string& name, bool append, const std::string& description,
                   const ProgressFn& progress, const MessageFn& log) {
  auto& fs = platform::fs();
  const std::string data = platform::dataDir();
  const std::string config = winpath::Join(data, kWimscriptName);
  if (platform::WriteWholeFile(config, kWimscript, 0600)) (void)fs.Chmod(config, 0600);

  const std::string scratch = winpath::Join(data, kScratchName);
  // Whatever an interrupted capture left there goes first.
  (void)fs.RemoveAll(scratch);
  (void)fs.Mkdir(scratch, 0700);
  struct RemoveScratch {
    std::string path;
    ~RemoveScratch() { (void)platform::fs().RemoveAll(path); }
  } removeScratch{scratch};

  DismResult r = runDism(ctx, captureArgs(imageFile, captureDir, name, append, description, config, scratch),
                         progress);
  if (!r.Err) return Ok();
  if (log) logTailErrors(log);
  return Fail(*r.Err);
}

Result<int64_t> dismImageCount(const Context& ctx, const std::string& imageFile) {
  // The limit sits on a derived context. After a timeout the caller's own ctx is not done, so the
  // caller can tell a slow listing from a cancelled run.
  DismResult r = runDism(ctx.WithTimeout(kCountLimit), {"/English", "/Get-ImageInfo", "/ImageFile:" + imageFile}, {});
  if (r.Err) return Fail(*r.Err);
  return highestIndex(r.Output);
}

}  // namespace vw::image
