// Stand-in for DISM (dism.exe): captures folders into real WIM files,
// appends images to them and lists their images, through wimlib, and talks
// as DISM does: a banner, progress bars "[=== 45.0% ===]" each ended by a
// carriage return, "The operation completed successfully." or an
// "Error: <code>" block, and lines in its own log
// (%SystemRoot%\Logs\DISM\dism.log).
//
// Options (case does not matter):
//   /Capture-Image | /Append-Image  /ImageFile:<wim> /CaptureDir:<folder>
//       /Name:<name> [/Description:<text>] [/ConfigFile:<ini>]
//       [/ScratchDir:<folder>] [/CheckIntegrity] [/Compress:fast|max|none]
//   /Get-ImageInfo /ImageFile:<wim>
//   /Apply-Image /ImageFile:<wim> /Index:<n> /ApplyDir:<folder> [/CheckIntegrity]
//   /Image:<folder> /Add-Driver /Driver:<folder or .inf> [/Recurse] [/ForceUnsigned]
//       (copies each driver's .inf into the image's driver store)
//   /Mount-Image /ImageFile:<wim> /Index:<n> /MountDir:<empty folder>
//   /Unmount-Image /MountDir:<folder> /Commit | /Discard
//       A mount extracts the image into the folder and is remembered in the
//       state folder's "dism-mounts.json"; /Commit writes the folder back as
//       that image (the other images of the file unchanged, in order),
//       /Discard drops the changes; both leave the folder empty.
//   /English is accepted and changes nothing.
// Paths are Windows paths of the simulated computer (VW_MACHINE).
//
// For tests, every run appends its arguments as one JSON list line to
// "dism.runs" in the machine's state folder. A script "dism.json" there
// can answer instead of the real work:
//   {"rules": [{"match": "/Get-ImageInfo", "output": "...", "exit": 0,
//               "sleep_ms": 0, "log": "...", "then": "run"}]}
// The first rule whose "match" occurs in the arguments (one a line)
// answers: it waits sleep_ms, replaces DISM's log with "log" when given,
// prints "output" (and nothing else) and exits with "exit" - or, with
// "then": "run", goes on to do the real work after printing.
#include <wimlib.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "base/winpath.h"
#include "platform/pathmap.h"

namespace {

using vw::EqualFoldAscii;
using vw::HasPrefix;
using vw::ToLowerAscii;

// Carries out one DISM operation per run on real WIM files and folders. main first lets scripted
// answer in place of the work, then starts wimlib, parses the arguments into an Options value and
// passes it to the function for its command. Those functions check their options and host paths
// before they open or create a WIM, and report trouble through fail or wimError, whose result
// becomes the exit code. Mounts are the one state kept between runs: mount records the folder in a
// JSON file, and unmount looks it up there.
const char* const kBanner =
    "\nDeployment Image Servicing and Management tool\nVersion: 10.0.19041.3636\n\n";

// The host path of DISM's log, its folder created (inside the simulated
// system folder).
std::string logPath() {
  auto host = vw::platform::HostPath(vw::winpath::Join({vw::platform::SystemRoot(), "Logs", "DISM", "dism.log"}));
  if (!host) return "";
  std::string dir = host->substr(0, host->rfind('/'));
  // Creates each parent in turn: for "/a/b" first "/a", then "/a/b". Starting at 1 skips the
  // leading slash. Results are ignored because most of these folders usually exist already; a real
  // failure shows when the log can't be opened.
  for (size_t i = 1; i <= dir.size(); ++i) {
    if (i == dir.size() || dir[i] == '/') (void)::mkdir(dir.substr(0, i).c_str(), 0755);
  }
  return *host;
}

// Logging is best effort: with no host path, or a file that can't be opened, the line is dropped
// and the operation goes on.
void writeLog(const std::string& level, const std::string& text) {
  std::string path = logPath();
  if (path.empty()) return;
  std::time_t now = std::time(nullptr);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", std::localtime(&now));
  std::ofstream(path, std::ios::app) << stamp << ", " << level << "                 DISM   DISM.EXE: " << text
                                     << "\n";
}

// Prints the error block, logs it and hands the code back, so callers can write "return fail(...)"
// and the code travels up to main as the exit code.
int fail(int code, const std::string& message) {
  std::printf("\nError: %d\n\n%s\n\nThe DISM log file can be found at %s\n", code, message.c_str(),
              vw::winpath::Join({vw::platform::SystemRoot(), "Logs", "DISM", "dism.log"}).c_str());
  std::fflush(stdout);
  writeLog("Error", message + " - hr:" + std::to_string(code));
  return code;
}

// The parsed command line. Switches become flags, and options with a colon go into values, where
// each operation looks up the ones it needs.
struct Options {
  // Also "apply", "add-driver", "mount" or "unmount". It stays empty when no operation was named,
  // and main then fails.
  std::string command;  // "capture", "append", "info"
  // Keys have no leading slash, as in "imagefile". When an option is repeated, the last value
  // wins.
  std::map<std::string, std::string> values;  // lower-case option -> value
  bool checkIntegrity = false;
  bool recurse = false;
  bool commit = false;
  bool discard = false;
  // The first argument that fits no form; main refuses the run when it is set.
  std::string unknown;
};

// Only sorts the arguments and reports nothing itself. Required values are checked by the
// operations, since they differ from one to the next.
Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    std::string low = ToLowerAscii(a);
    // Whole-word options are compared first. /Image:<folder> names no operation; it lands in
    // values, and /Add-Driver sets the command.
    if (low == "/capture-image") o.command = "capture";
    else if (low == "/append-image") o.command = "append";
    else if (low == "/get-imageinfo" || low == "/get-wiminfo") o.command = "info";
    else if (low == "/apply-image") o.command = "apply";
    else if (low == "/add-driver") o.command = "add-driver";
    else if (low == "/recurse") o.recurse = true;
    else if (low == "/mount-image" || low == "/mount-wim") o.command = "mount";
    else if (low == "/unmount-image" || low == "/unmount-wim") o.command = "unmount";
    else if (low == "/commit") o.commit = true;
    else if (low == "/discard") o.discard = true;
    else if (low == "/forceunsigned") continue;
    else if (low == "/english") continue;
    else if (low == "/checkintegrity") o.checkIntegrity = true;
    else if (auto c = a.find(':'); c != std::string::npos && a[0] == '/') {
      // Split at the first colon only, so a drive letter survives: "/ImageFile:C:\a.wim" gives the
      // key "imagefile" and the value "C:\a.wim".
      o.values[ToLowerAscii(a.substr(1, c - 1))] = a.substr(c + 1);
    } else if (o.unknown.empty()) {
      o.unknown = a;
    }
  }
  return o;
}

// The scripted answer, when a rule matches. Returns true with *exitCode
// set when the script answered for good.
bool scripted(int argc, char** argv, int* exitCode) {
  const char* state = std::getenv("VW_MACHINE_STATE");
  // Without a state folder nothing is recorded and the real work is done.
  if (!state || !*state) return false;
  std::string dir = state;
  nlohmann::json args = nlohmann::json::array();
  std::string joined;
  for (int i = 1; i < argc; ++i) {
    // dump() throws on bytes that are not UTF-8, so the recorded copy goes through Utf8Valid. The
    // text used for matching keeps the raw bytes.
    args.push_back(vw::Utf8Valid(argv[i]));
    // The newline after each argument lets a rule pin its end: "/Index:1\n" does not match
    // "/Index:10".
    joined += std::string(argv[i]) + "\n";
  }
  // Recorded before any rule or work, so runs that fail later are listed too.
  std::ofstream(dir + "/dism.runs", std::ios::app) << args.dump() << "\n";
  std::ifstream in(dir + "/dism.json", std::ios::binary);
  if (!in) return false;
  std::stringstream ss;
  ss << in.rdbuf();
  auto script = nlohmann::json::parse(ss.str(), nullptr, false);
  // A broken script ends the run with an error rather than falling through to the real work, which
  // would hide the mistake from a test.
  if (script.is_discarded() || !script.is_object()) {
    std::fprintf(stderr, "dism stand-in: %s/dism.json is not a JSON object\n", state);
    *exitCode = 1;
    return true;
  }
  auto rules = script.find("rules");
  if (rules == script.end() || !rules->is_array()) return false;
  for (const auto& r : *rules) {
    if (!r.is_object()) continue;
    std::string match = r.value("match", "");
    // An empty match would be found in any text, so such a rule is skipped.
    if (match.empty() || joined.find(match) == std::string::npos) continue;
    int sleepMs = r.value("sleep_ms", 0);
    if (sleepMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(sleepMs));
    if (r.contains("log")) {
      std::string path = logPath();
      if (!path.empty()) std::ofstream(path, std::ios::binary | std::ios::trunc) << r.value("log", "");
    }
    std::fputs(r.value("output", "").c_str(), stdout);
    std::fflush(stdout);
    // Returning false sends main on to the banner and the real work; the rule's "exit" is then not
    // used.
    if (r.value("then", "") == "run") return false;
    *exitCode = r.value("exit", 0);
    return true;
  }
  return false;
}

// The context handed to onProgress: the last percentage drawn, in tenths. One is made for each
// operation.
struct Progress {
  int lastTenths = -1;
};

// Draws two halves of 26 places around the number, so 52 marks stand for 100%. At 45% that is
// 23.4, cut to 23 marks, all on the left. At 75% it is 39: the left half is full and the right
// holds 13. The closing carriage return lets the next bar overwrite this one.
void bar(double pct) {
  int width = 26;
  int filled = static_cast<int>(pct / 100.0 * width * 2);
  std::string left(static_cast<size_t>(std::min(filled, width)), '=');
  left.resize(static_cast<size_t>(width), ' ');
  std::string right(static_cast<size_t>(std::max(0, std::min(filled - width, width))), '=');
  right.resize(static_cast<size_t>(width), ' ');
  std::printf("[%s%5.1f%%%s]\r", left.c_str(), pct, right.c_str());
  std::fflush(stdout);
}

// wimlib calls this while it writes or extracts. Only the two messages handled here set the byte
// counts; for others total stays 0 and nothing is drawn.
enum wimlib_progress_status onProgress(enum wimlib_progress_msg msg, union wimlib_progress_info* info,
                                       void* ctx) {
  auto* p = static_cast<Progress*>(ctx);
  uint64_t done = 0, total = 0;
  if (msg == WIMLIB_PROGRESS_MSG_WRITE_STREAMS) {
    done = info->write_streams.completed_bytes;
    total = info->write_streams.total_bytes;
  } else if (msg == WIMLIB_PROGRESS_MSG_EXTRACT_STREAMS) {
    done = info->extract.completed_bytes;
    total = info->extract.total_bytes;
  }
  // Also keeps the division below from dividing by zero.
  if (total > 0) {
    double pct = 100.0 * static_cast<double>(done) / static_cast<double>(total);
    int tenths = static_cast<int>(pct * 10);
    // Redraws only when the whole percent changes: after 44.9, a value of 45.67 becomes 456 tenths
    // and shows 45.6, and the next bar waits for 46. The starting -1 divides to 0, so nothing is
    // drawn below 1%; callers have drawn the zero bar themselves.
    if (tenths / 10 != p->lastTenths / 10) {
      p->lastTenths = tenths;
      bar(tenths / 10.0);
    }
  }
  return WIMLIB_PROGRESS_STATUS_CONTINUE;
}

// A Windows path of the simulated computer as a host path; "" with the
// message printed when it has none.
std::string host(const std::string& win, int* code) {
  // On success *code is left alone, so callers test for the empty string and only then return the
  // code.
  auto h = vw::platform::HostPath(win);
  if (!h) {
    *code = fail(3, "The system cannot find the path specified.");
    return "";
  }
  return *h;
}

// Turns a wimlib failure into a DISM error block and exit code. Call it only with a non-zero code:
// zero would fall into the default case and be reported as corruption.
int wimError(int code) {
  switch (code) {
    case WIMLIB_ERR_IMAGE_NAME_COLLISION:
      return fail(183, "Cannot create a file when that file already exists. An image of that name is in the file.");
    case WIMLIB_ERR_NOT_A_WIM_FILE:
    case WIMLIB_ERR_INVALID_HEADER:
    case WIMLIB_ERR_IMAGE_COUNT:
      return fail(11, "An attempt was made to load a program with an incorrect format. " +
                          std::string(wimlib_get_error_string(static_cast<enum wimlib_error_code>(code))));
    case WIMLIB_ERR_OPEN:
      return fail(2, "The system cannot find the file specified.");
    default:
      return fail(1392, "The file or directory is corrupted and unreadable. " +
                            std::string(wimlib_get_error_string(static_cast<enum wimlib_error_code>(code))));
  }
}

// Serves both /Capture-Image and /Append-Image, which differ in how the WIM is opened, how it is
// written and what happens on failure. The image is built in memory structures first; the file
// changes only at the write step.
int capture(const Options& o, bool append) {
  auto get = [&](const char* k) {
    auto it = o.values.find(k);
    return it == o.values.end() ? std::string() : it->second;
  };
  const std::string file = get("imagefile"), dir = get("capturedir"), name = get("name");
  if (file.empty() || dir.empty() || name.empty()) {
    return fail(87, "The /ImageFile, /CaptureDir and /Name options must all be given.");
  }
  int code = 0;
  std::string hostFile = host(file, &code);
  if (hostFile.empty()) return code;
  std::string hostDir = host(dir, &code);
  if (hostDir.empty()) return code;
  // realpath needs a buffer of PATH_MAX bytes. The resolved path, not the one given, is what
  // wimlib captures.
  char real[PATH_MAX];
  struct stat st;
  if (!::realpath(hostDir.c_str(), real) || ::stat(real, &st) != 0 || !S_ISDIR(st.st_mode)) {
    return fail(3, "The system cannot find the path specified.");
  }
  // Left empty when no /ConfigFile was given, which becomes a null pointer for wimlib_add_image.
  std::string hostConfig;
  if (std::string cfg = get("configfile"); !cfg.empty()) {
    hostConfig = host(cfg, &code);
    if (hostConfig.empty()) return code;
    if (::access(hostConfig.c_str(), R_OK) != 0) return fail(2, "The system cannot find the file specified.");
  }
  // The scratch folder only has to exist; wimlib is not told about it.
  if (std::string scratch = get("scratchdir"); !scratch.empty()) {
    std::string hostScratch = host(scratch, &code);
    if (hostScratch.empty()) return code;
    if (::stat(hostScratch.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return fail(3, "The scratch directory was not found: " + scratch);
    }
  }
  bool exists = ::access(hostFile.c_str(), F_OK) == 0;
  // Append needs the file and capture refuses it. The clean-up after a failed capture relies on
  // the second check.
  if (append && !exists) return fail(2, "The system cannot find the file specified.");
  if (!append && exists) return fail(80, "The file exists.");

  WIMStruct* wim = nullptr;
  int rc;
  if (append) {
    // Write access is asked for at opening, so a file that can't be changed fails before the
    // folder is scanned.
    rc = wimlib_open_wim(hostFile.c_str(), WIMLIB_OPEN_FLAG_WRITE_ACCESS, &wim);
  } else {
    // "max", a missing option and any other word all give LZX.
    std::string compress = ToLowerAscii(get("compress"));
    auto ctype = compress == "fast" ? WIMLIB_COMPRESSION_TYPE_XPRESS
                 : compress == "none" ? WIMLIB_COMPRESSION_TYPE_NONE
                                      : WIMLIB_COMPRESSION_TYPE_LZX;
    rc = wimlib_create_new_wim(ctype, &wim);
  }
  if (rc != 0) return wimError(rc);
  // wimlib keeps a pointer to this, so it has to live until wimlib_free.
  Progress progress;
  wimlib_register_progress_function(wim, onProgress, &progress);
  std::printf("Saving image\n");
  bar(0);
  // UNIX modes travel with the image, so an applied program still runs.
  rc = wimlib_add_image(wim, real, name.c_str(), hostConfig.empty() ? nullptr : hostConfig.c_str(),
                        WIMLIB_ADD_FLAG_UNIX_DATA);
  if (rc == 0) {
    struct wimlib_wim_info info;
    // Read after the add, so image_count is the number of the new image, which goes last:
    // appending to a file of two gives 3.
    wimlib_get_wim_info(wim, &info);
    if (auto d = o.values.find("description"); d != o.values.end()) {
      rc = wimlib_set_image_property(wim, static_cast<int>(info.image_count), "DESCRIPTION", d->second.c_str());
    }
  }
  if (rc == 0) {
    // The flag makes wimlib store an integrity table, which /Apply-Image /CheckIntegrity can test
    // later.
    int flags = o.checkIntegrity ? WIMLIB_WRITE_FLAG_CHECK_INTEGRITY : 0;
    // Append updates the opened file, while capture writes a new one. The final 1 is the number of
    // compression threads.
    rc = append ? wimlib_overwrite(wim, flags, 1) : wimlib_write(wim, hostFile.c_str(), WIMLIB_ALL_IMAGES, flags, 1);
  }
  wimlib_free(wim);
  if (rc != 0) {
    // A capture began with no file of this name, so what is left is its own partial output. A file
    // being appended to holds earlier images and must stay.
    if (!append) ::unlink(hostFile.c_str());
    // Moves off the progress bar's line, which ended in a carriage return only.
    std::printf("\n");
    return wimError(rc);
  }
  bar(100);
  std::printf("\nThe operation completed successfully.\n");
  writeLog("Info", std::string(append ? "Appended" : "Captured") + " image \"" + name + "\" to " + file);
  return 0;
}

// Lists the images without changing the file, which is opened with no write flag.
int info(const Options& o) {
  auto it = o.values.find("imagefile");
  if (it == o.values.end() || it->second.empty()) return fail(87, "The /ImageFile option must be given.");
  int code = 0;
  std::string hostFile = host(it->second, &code);
  if (hostFile.empty()) return code;
  if (::access(hostFile.c_str(), F_OK) != 0) return fail(2, "The system cannot find the file specified.");
  WIMStruct* wim = nullptr;
  int rc = wimlib_open_wim(hostFile.c_str(), 0, &wim);
  if (rc != 0) return wimError(rc);
  struct wimlib_wim_info wi;
  wimlib_get_wim_info(wim, &wi);
  std::printf("Details for image : %s\n\n", it->second.c_str());
  // wimlib numbers images from 1, so the loop includes image_count itself.
  for (uint32_t i = 1; i <= wi.image_count; ++i) {
    // Both lookups give null when the image lacks the property, and printf must not get a null
    // string. The strings belong to wim, so they are printed before it is freed.
    const char* desc = wimlib_get_image_description(wim, static_cast<int>(i));
    const char* size = wimlib_get_image_property(wim, static_cast<int>(i), "TOTALBYTES");
    std::printf("Index : %u\nName : %s\nDescription : %s\nSize : %s bytes\n\n", i,
                wimlib_get_image_name(wim, static_cast<int>(i)), desc ? desc : "<undefined>", size ? size : "0");
  }
  wimlib_free(wim);
  std::printf("The operation completed successfully.\n");
  return 0;
}

// The image file, image number and folder of /Apply-Image and
// /Mount-Image (the folder's option named by dirKey), mapped to host paths.
// Returns 0, or the exit code after the failure was printed.
struct ImageTarget {
  // The values as typed, kept for messages and the log.
  std::string file, dir, idx;
  // The same file and folder as host paths, for system and wimlib calls.
  std::string hostFile, hostDir;
  // At least 1 once imageTarget succeeds. The upper limit is known only after the file is open, so
  // the callers check it.
  long index = 0;
};
int imageTarget(const Options& o, const char* dirKey, const char* dirOption, ImageTarget& t) {
  auto get = [&](const char* k) {
    auto it = o.values.find(k);
    return it == o.values.end() ? std::string() : it->second;
  };
  t.file = get("imagefile");
  t.dir = get(dirKey);
  t.idx = get("index");
  if (t.file.empty() || t.dir.empty() || t.idx.empty()) {
    return fail(87, std::string("The /ImageFile, /Index and ") + dirOption + " options must all be given.");
  }
  char* end = nullptr;
  t.index = std::strtol(t.idx.c_str(), &end, 10);
  // Refuses trailing text as in "2x", and also 0 and negative numbers.
  if (*end != '\0' || t.index < 1) return fail(87, "The /Index option must be a number from 1.");
  int code = 0;
  t.hostFile = host(t.file, &code);
  if (t.hostFile.empty()) return code;
  t.hostDir = host(t.dir, &code);
  if (t.hostDir.empty()) return code;
  struct stat st;
  // The folder has to exist already; it is not created. Whether the image file exists is left to
  // the callers.
  if (::stat(t.hostDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return fail(3, "The system cannot find the path specified.");
  return 0;
}

// Extracts one image over the contents of an existing folder, which, unlike for a mount, need not
// be empty.
int apply(const Options& o) {
  ImageTarget t;
  if (int code = imageTarget(o, "applydir", "/ApplyDir", t); code != 0) return code;
  const std::string &file = t.file, &dir = t.dir, &idx = t.idx, &hostFile = t.hostFile, &hostDir = t.hostDir;
  const long index = t.index;
  if (::access(hostFile.c_str(), F_OK) != 0) return fail(2, "The system cannot find the file specified.");
  WIMStruct* wim = nullptr;
  // With the flag, wimlib checks the file against its integrity table while opening it, so damage
  // is reported before anything is extracted.
  int rc = wimlib_open_wim(hostFile.c_str(), o.checkIntegrity ? WIMLIB_OPEN_FLAG_CHECK_INTEGRITY : 0, &wim);
  if (rc != 0) return wimError(rc);
  struct wimlib_wim_info wi;
  wimlib_get_wim_info(wim, &wi);
  // Only the open file tells how many images there are: index 3 of a file with two is refused
  // here, and the WIM is freed first.
  if (static_cast<uint32_t>(index) > wi.image_count) {
    wimlib_free(wim);
    return fail(87, "The specified image index is not valid. The file " + file + " holds " +
                        std::to_string(wi.image_count) + " image(s).");
  }
  Progress progress;
  wimlib_register_progress_function(wim, onProgress, &progress);
  std::printf("Applying image\n");
  bar(0);
  // Restores the UNIX modes that capture stored with the image.
  rc = wimlib_extract_image(wim, static_cast<int>(index), hostDir.c_str(), WIMLIB_EXTRACT_FLAG_UNIX_DATA);
  wimlib_free(wim);
  if (rc != 0) {
    std::printf("\n");
    return wimError(rc);
  }
  bar(100);
  std::printf("\nThe operation completed successfully.\n");
  writeLog("Info", "Applied image " + idx + " of " + file + " to " + dir);
  return 0;
}

// Adds matches to out in directory order. A folder that can't be read adds nothing and raises no
// error, so the caller sees only a shorter list.
void findInfs(const std::string& hostDir, bool recurse, std::vector<std::string>& out) {
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(hostDir, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    // Links to folders are not followed, which keeps the recursion from circling. A link to an
    // .inf file does count, because is_regular_file looks at its target.
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      if (recurse) findInfs(it->path().string(), recurse, out);
    } else if (it->is_regular_file(ec) && vw::HasSuffix(ToLowerAscii(it->path().filename().string()), ".inf")) {
      out.push_back(it->path().string());
    }
  }
}

// Finds the .inf files first, then copies them one by one. A failure stops the run, and drivers
// copied before it stay in the image.
int addDriver(const Options& o) {
  auto get = [&](const char* k) {
    auto it = o.values.find(k);
    return it == o.values.end() ? std::string() : it->second;
  };
  const std::string image = get("image"), driver = get("driver");
  if (image.empty() || driver.empty()) return fail(87, "The /Image and /Driver options must both be given.");
  int code = 0;
  std::string hostImage = host(image, &code);
  if (hostImage.empty()) return code;
  struct stat st;
  // A Windows folder inside is what marks the target as an image; the store's folders below it are
  // created when needed.
  if (::stat((hostImage + "/Windows").c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return fail(87, "The Windows image at " + image + " could not be found.");
  }
  std::string hostDriver = host(driver, &code);
  if (hostDriver.empty()) return code;
  std::vector<std::string> infs;
  if (::stat(hostDriver.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) findInfs(hostDriver, o.recurse, infs);
  else if (::stat(hostDriver.c_str(), &st) == 0) infs.push_back(hostDriver);
  // Directory order is unspecified; sorting makes the order and the "1 of 3" numbering repeatable.
  std::sort(infs.begin(), infs.end());
  std::printf("Searching for driver packages to install...\nFound %zu driver package(s) to install.\n", infs.size());
  if (infs.empty()) return fail(2, "No driver packages were found at " + driver + ".");
  const std::string store = hostImage + "/Windows/System32/DriverStore/FileRepository";
  for (size_t i = 0; i < infs.size(); ++i) {
    std::string name = infs[i].substr(infs[i].rfind('/') + 1);
    std::error_code ec;
    // Each driver gets a folder named after its file: net.inf ends up as
    // FileRepository/net.inf/net.inf. The copy sets ec anew, so a folder that could not be made
    // shows up as a failed copy.
    std::filesystem::create_directories(store + "/" + name, ec);
    std::filesystem::copy_file(infs[i], store + "/" + name + "/" + name,
                               std::filesystem::copy_options::overwrite_existing, ec);
    std::printf("Installing %zu of %zu - %s: %s\n", i + 1, infs.size(), vw::platform::WindowsPath(infs[i]).c_str(),
                ec ? "Error - The driver package could not be installed." : "The driver package was successfully installed.");
    if (ec) return fail(2, "The driver package could not be installed.");
  }
  std::printf("The operation completed successfully.\n");
  return 0;
}

// The mounts of this computer: host mount folder -> {"file", "index"}.
std::string mountsFile() {
  // With no state folder the name is empty: reading then gives no mounts and writing does nothing.
  const char* state = std::getenv("VW_MACHINE_STATE");
  return state && *state ? std::string(state) + "/dism-mounts.json" : "";
}

// A missing, unreadable or malformed file counts as no mounts, so callers can index the result as
// an object without checking.
nlohmann::json readMounts() {
  std::ifstream in(mountsFile(), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  auto j = nlohmann::json::parse(ss.str(), nullptr, false);
  return j.is_object() ? j : nlohmann::json::object();
}

// Replaces the whole file, so callers pass the full list they read, with their one change made.
void writeMounts(const nlohmann::json& m) {
  if (std::string f = mountsFile(); !f.empty()) std::ofstream(f, std::ios::binary | std::ios::trunc) << m.dump(2);
}

// Removes the contents but keeps the folder itself. Each removal has its own error code, so one
// entry that can't be deleted doesn't end the loop.
void emptyFolder(const std::string& hostDir) {
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(hostDir, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    std::error_code rm;
    std::filesystem::remove_all(it->path(), rm);
  }
}

// Extracts the image as ordinary files; the record written at the end is all that makes the folder
// a mount.
int mount(const Options& o) {
  ImageTarget t;
  if (int code = imageTarget(o, "mountdir", "/MountDir", t); code != 0) return code;
  const std::string &file = t.file, &dir = t.dir, &idx = t.idx, &hostFile = t.hostFile, &hostDir = t.hostDir;
  const long index = t.index;
  std::error_code ec;
  // An error while looking also gives false and is refused. The folder must start empty because a
  // failed mount clears it, and a commit captures everything in it.
  if (!std::filesystem::is_empty(hostDir, ec)) return fail(145, "The directory is not empty. A mount directory must be empty.");
  auto mounts = readMounts();
  // An emptied folder can still be on record as a mount, so the list is checked as well.
  if (mounts.contains(hostDir)) return fail(183, "The specified image is already mounted.");
  if (::access(hostFile.c_str(), F_OK) != 0) return fail(2, "The system cannot find the file specified.");
  WIMStruct* wim = nullptr;
  int rc = wimlib_open_wim(hostFile.c_str(), 0, &wim);
  if (rc != 0) return wimError(rc);
  struct wimlib_wim_info wi;
  wimlib_get_wim_info(wim, &wi);
  if (static_cast<uint32_t>(index) > wi.image_count) {
    wimlib_free(wim);
    return fail(87, "The specified image index is not valid.");
  }
  std::printf("Mounting image\n");
  bar(0);
  rc = wimlib_extract_image(wim, static_cast<int>(index), hostDir.c_str(), WIMLIB_EXTRACT_FLAG_UNIX_DATA);
  wimlib_free(wim);
  if (rc != 0) {
    // Only this run's files can go, as the folder was empty before.
    emptyFolder(hostDir);
    std::printf("\n");
    return wimError(rc);
  }
  // Recorded only after a complete extraction. The key is the host path, so /Unmount-Image must
  // name a path that maps to the same string.
  mounts[hostDir] = {{"file", hostFile}, {"index", index}};
  writeMounts(mounts);
  bar(100);
  std::printf("\nThe operation completed successfully.\n");
  writeLog("Info", "Mounted image " + idx + " of " + file + " at " + dir);
  return 0;
}

// Writes the mount folder back as image `index` of the file: a new file
// with every image in order, the mounted one taken from the folder, then
// renamed over the old.
int commitMount(const std::string& hostFile, int index, const std::string& hostDir) {
  WIMStruct* src = nullptr;
  int rc = wimlib_open_wim(hostFile.c_str(), 0, &src);
  if (rc != 0) return wimError(rc);
  struct wimlib_wim_info wi;
  wimlib_get_wim_info(src, &wi);
  WIMStruct* out = nullptr;
  // Keeps the compression type of the old file.
  rc = wimlib_create_new_wim(static_cast<enum wimlib_compression_type>(wi.compression_type), &out);
  // Testing rc in the condition skips the loop if the new WIM could not be made and ends it at the
  // first image that fails.
  for (int i = 1; rc == 0 && i <= static_cast<int>(wi.image_count); ++i) {
    if (i == index) {
      // The image keeps its name; the fixed one is used only when it has none.
      const char* name = wimlib_get_image_name(src, i);
      rc = wimlib_add_image(out, hostDir.c_str(), name && *name ? name : "Microsoft Windows PE", nullptr,
                            WIMLIB_ADD_FLAG_UNIX_DATA);
    } else {
      rc = wimlib_export_image(src, i, out, nullptr, nullptr, 0);
    }
  }
  // Placed beside the target, so the rename stays in one folder and swaps the file in a single
  // step.
  const std::string tmp = hostFile + ".commit.tmp";
  // Exported images draw their data from the old file during this write, so that file must stay in
  // place until it is done.
  if (rc == 0) rc = wimlib_write(out, tmp.c_str(), WIMLIB_ALL_IMAGES, 0, 1);
  // out is still null if its creation failed; wimlib_free accepts that.
  wimlib_free(out);
  wimlib_free(src);
  if (rc == 0 && std::rename(tmp.c_str(), hostFile.c_str()) != 0) rc = WIMLIB_ERR_WRITE;
  // Every failure, the rename included, comes here with the old image file unchanged.
  if (rc != 0) {
    ::unlink(tmp.c_str());
    return wimError(rc);
  }
  return 0;
}

int unmount(const Options& o) {
  auto it = o.values.find("mountdir");
  if (it == o.values.end() || it->second.empty()) return fail(87, "The /MountDir option must be given.");
  // Equal flags mean both or neither were given, and each is refused.
  if (o.commit == o.discard) return fail(87, "Either /Commit or /Discard must be given.");
  int code = 0;
  std::string hostDir = host(it->second, &code);
  if (hostDir.empty()) return code;
  auto mounts = readMounts();
  if (!mounts.contains(hostDir)) return fail(87, "The specified directory is not a mount point.");
  // A copy, because the entry is erased from mounts below.
  const auto m = mounts[hostDir];
  std::printf("Image File : %s\nImage Index : %d\n", vw::platform::WindowsPath(m.value("file", "")).c_str(),
              m.value("index", 1));
  if (o.commit) {
    std::printf("Saving image\n");
    bar(0);
    // A failed commit returns before the folder is emptied, so the changes and the mount record
    // survive for another try or a discard.
    if (int rc = commitMount(m.value("file", ""), m.value("index", 1), hostDir); rc != 0) return rc;
    bar(100);
    std::printf("\n");
  }
  std::printf("Unmounting image\n");
  // Commit and discard end alike: by now the changes are either in the image file or not wanted.
  emptyFolder(hostDir);
  mounts.erase(hostDir);
  writeMounts(mounts);
  std::printf("The operation completed successfully.\n");
  writeLog("Info", std::string(o.commit ? "Committed" : "Discarded") + " the image mounted at " + it->second);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int code = 0;
  // Runs before the banner, so a scripted answer prints nothing but its own output.
  if (scripted(argc, argv, &code)) return code;
  std::fputs(kBanner, stdout);
  std::fflush(stdout);
  if (wimlib_global_init(0) != 0) return fail(1, "The imaging library could not start.");
  Options o = parse(argc, argv);
  // Refused before any operation starts, so a mistyped switch changes no image.
  if (!o.unknown.empty()) return fail(87, "The option " + o.unknown + " is unknown.");
  std::string line;
  for (int i = 1; i < argc; ++i) line += std::string(i > 1 ? " " : "") + argv[i];
  writeLog("Info", "Command line: dism.exe " + line);
  if (o.command == "capture") return capture(o, false);
  if (o.command == "append") return capture(o, true);
  if (o.command == "info") return info(o);
  if (o.command == "apply") return apply(o);
  if (o.command == "add-driver") return addDriver(o);
  if (o.command == "mount") return mount(o);
  if (o.command == "unmount") return unmount(o);
  // Reached when no argument named an operation, for example when only /Image: was given.
  return fail(87, "No operation was given. Use /Capture-Image, /Append-Image or /Get-ImageInfo.");
}
