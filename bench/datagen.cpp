// Deterministic data sets for the side-by-side benchmark.
//
//   datagen create DIR          writes the data set (about 1.3 GB)
//   datagen change DIR          changes about 5 % of it in place
//   datagen create-office DIR   a small office's data (about 1.2 GB): 60,000
//                               files under 4 KiB in user-profile trees,
//                               1,200 documents of 64 KiB to 1 MiB and one
//                               512 MiB database file
//   datagen change-office DIR   changes about 5 % of that
//
// The same seed gives the same bytes on every machine, so figures from two
// runs are comparable.
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace {

constexpr int kSmallFiles = 20000;
constexpr int64_t kBig = 128LL << 20;

// An xorshift generator: a state of zero would stay zero for ever, which the + 1 avoids for seed
// 0, whose state starts at 1. Every draw moves the state, so adding, dropping or reordering a draw
// changes the data made after it from the same Rng.
struct Rng {
  uint64_t s;
  explicit Rng(uint64_t seed) : s(seed * 0x9E3779B97F4A7C15ULL + 1) {}
  uint64_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
  uint64_t below(uint64_t n) { return next() % n; }
};

// Makes each parent at its slash and the whole path last: /a/b/c makes /a/, /a/b/ and /a/b/c. The
// results of mkdir are ignored, so folders that exist already do not stop it.
void mkdirs(const std::string& p) {
  std::string cur;
  for (size_t i = 0; i < p.size(); ++i) {
    cur += p[i];
    if (p[i] == '/' && i > 0) mkdir(cur.c_str(), 0755);
  }
  mkdir(p.c_str(), 0755);
}

const char* const kWords[] = {
    "int",    "return", "if",     "else",   "for",     "while",  "const",  "auto",   "std::string",
    "value",  "count",  "buffer", "result", "error",   "config", "index",  "size",   "offset",
    "handle", "status", "name",   "path",   "options", "source", "target", "stream", "reader",
    "writer", "lock",   "mutex",  "vector", "map",     "key",    "item",   "node",   "parent"};

// Stops at the end of the line that reaches the size, so the text can be somewhat longer than
// asked; officeDoc(), which needs an exact length, cuts its result itself.
std::string sourceText(Rng& r, size_t bytes) {
  std::string out;
  out.reserve(bytes + 100);
  int depth = 0;
  while (out.size() < bytes) {
    int n = 2 + static_cast<int>(r.below(8));
    out.append(static_cast<size_t>(depth) * 2, ' ');
    for (int i = 0; i < n; ++i) {
      if (i) out += ' ';
      out += kWords[r.below(sizeof(kWords) / sizeof(kWords[0]))];
      if (r.below(5) == 0) out += std::to_string(r.below(1000));
    }
    switch (r.below(6)) {
      case 0: out += " {\n"; if (depth < 6) ++depth; break;
      // The brace goes one level back out, so depth is lowered before the indent is written. At
      // depth 0 a closing brace still appears, without indent.
      case 1: out += ";\n"; if (depth > 0) --depth; out.append(static_cast<size_t>(depth) * 2, ' '); out += "}\n"; break;
      default: out += ";\n";
    }
  }
  return out;
}

void writeRandom(const std::string& path, uint64_t seed, int64_t size) {
  Rng r(seed);
  std::ofstream f(path, std::ios::binary);
  // 131,072 words of 8 bytes, a 1 MiB block; a file of kBig bytes takes 128 full blocks, and a
  // size that is no multiple of 1 MiB ends with part of one.
  std::vector<uint64_t> buf(1 << 17);
  for (int64_t done = 0; done < size;) {
    for (auto& w : buf) w = r.next();
    int64_t n = std::min<int64_t>(size - done, static_cast<int64_t>(buf.size() * 8));
    f.write(reinterpret_cast<const char*>(buf.data()), n);
    done += n;
  }
}

// Numbers lines from lineNo and leaves it at the next free number, so a caller can carry the count
// on into another file. The result has exactly size bytes: the last line is cut wherever the limit
// falls.
std::string logLines(Rng& r, int64_t size, uint64_t& lineNo) {
  static const char* const levels[] = {"INFO", "INFO", "INFO", "WARN", "DEBUG", "ERROR"};
  static const char* const paths[] = {"/api/jobs", "/api/tasks", "/login", "/static/app.js", "/api/history"};
  std::string out;
  out.reserve(static_cast<size_t>(size) + 200);
  char line[256];
  while (static_cast<int64_t>(out.size()) < size) {
    // Twenty lines share a second: numbers 0 to 19 get 1700000000, number 40 gets 1700000002.
    uint64_t t = 1700000000 + lineNo / 20;
    int n = std::snprintf(line, sizeof line, "%llu,%llu.%03llu,host-%02llu,%s,%s,%llu,%llu ms\n",
                          static_cast<unsigned long long>(lineNo), static_cast<unsigned long long>(t),
                          static_cast<unsigned long long>(r.below(1000)), static_cast<unsigned long long>(r.below(40)),
                          levels[r.below(6)], paths[r.below(5)], static_cast<unsigned long long>(r.below(100000)),
                          static_cast<unsigned long long>(r.below(2000)));
    out.append(line, static_cast<size_t>(n));
    ++lineNo;
  }
  out.resize(static_cast<size_t>(size));
  return out;
}

void writeFile(const std::string& path, const std::string& data, bool append = false) {
  std::ofstream f(path, std::ios::binary | (append ? std::ios::app : std::ios::trunc));
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// File 1234 goes to src/mod2/pkg4/file1234.cpp: 1234 / 500 is 2, and 24 % 10 is 4. change() finds
// the files of create() through the same function.
std::string smallPath(const std::string& dir, int i) {
  return dir + "/src/mod" + std::to_string(i / 500) + "/pkg" + std::to_string(i / 50 % 10) + "/file" +
         std::to_string(i) + ".cpp";
}

int create(const std::string& dir) {
  Rng r(42);
  for (int i = 0; i < kSmallFiles; ++i) {
    std::string p = smallPath(dir, i);
    mkdirs(p.substr(0, p.rfind('/')));
    // Sizes spread from 1 KiB to about 40 KiB, 18 KiB on average.
    size_t size = 1024 + r.below(35 * 1024);
    writeFile(p, sourceText(r, size));
  }
  mkdirs(dir + "/media");
  for (int i = 0; i < 4; ++i) writeRandom(dir + "/media/random" + std::to_string(i) + ".bin", 100 + i, kBig);
  // Seed 100 is also that of random0.bin, so this file holds the same 128 MiB under another name.
  writeRandom(dir + "/media/random0-copy.bin", 100, kBig);
  mkdirs(dir + "/logs");
  uint64_t line = 0;
  for (int i = 0; i < 2; ++i) {
    Rng lr(200 + i);
    writeFile(dir + "/logs/access" + std::to_string(i) + ".csv", logLines(lr, kBig, line));
  }
  return 0;
}

// Expects the data of create() in dir. Appends add up, so a second run makes the same files longer
// again.
int change(const std::string& dir) {
  Rng r(7);
  // Appends to one small file in twenty.
  for (int i = 0; i < kSmallFiles; i += 20) writeFile(smallPath(dir, i), sourceText(r, 2048), true);
  // Appends 32 MiB to one log.
  uint64_t line = 1u << 30;
  // The line numbers start at 1 << 30, above those create() can reach in 256 MiB of logs. The
  // first new line joins directly onto the end where create() cut the file.
  Rng lr(300);
  writeFile(dir + "/logs/access1.csv", logLines(lr, 32LL << 20, line), true);
  // Rewrites 1 MiB in the middle of one random file.
  std::fstream f(dir + "/media/random2.bin", std::ios::binary | std::ios::in | std::ios::out);
  // Opened for reading and writing, the file keeps its length and the bytes outside the rewritten
  // range. The offset is 64 MiB + 12345 bytes, so the change starts on no round block boundary.
  f.seekp(kBig / 2 + 12345);
  Rng rr(400);
  std::string mib(1 << 20, '\0');
  for (size_t i = 0; i < mib.size(); i += 8) {
    uint64_t v = rr.next();
    std::memcpy(&mib[i], &v, 8);
  }
  f.write(mib.data(), static_cast<std::streamsize>(mib.size()));
  return 0;
}

// --- the office profile ---

constexpr int kOfficeUsers = 12;
constexpr int kOfficeSmall = 60000;
constexpr int kOfficeDocs = 1200;
constexpr int64_t kOfficeDb = 512LL << 20;
constexpr int64_t kDbPage = 8192;

const char* const kProfileDirs[] = {
    "AppData/Roaming/Microsoft/Signatures", "AppData/Roaming/Mozilla/Profiles/default/bookmarkbackups",
    "AppData/Local/Mail/Store", "AppData/Roaming/Microsoft/Templates", "Documents/Letters",
    "Documents/Invoices", "Desktop", "Pictures/Icons", "AppData/Local/Cache/Entries",
    "Documents/Notes"};

// With i = 4812: user 0, n = 401, 401 / 40 % 10 = 0 picks Signatures, 401 / 400 = 1 names the
// folder and 401 % 3 = 2 gives .txt, so the file is
// user0/AppData/Roaming/Microsoft/Signatures/1/item4812.txt.
std::string officeSmallPath(const std::string& dir, int i) {
  // Folders of about 40 files, as profile trees hold them.
  const int user = i % kOfficeUsers;
  const int n = i / kOfficeUsers;
  // 10 is the number of entries in kProfileDirs and must follow it.
  const char* sub = kProfileDirs[n / 40 % 10];
  return dir + "/Users/user" + std::to_string(user) + "/" + sub + "/" + std::to_string(n / 400) + "/item" +
         std::to_string(i) + (n % 3 == 0 ? ".dat" : ".txt");
}

std::string officeDocPath(const std::string& dir, int i) {
  return dir + "/Shared/Projects/p" + std::to_string(i / 60) + "/doc" + std::to_string(i) +
         (i % 4 == 0 ? ".pdf" : ".doc");
}

// Small files: text mostly, one in three of random bytes (cache entries).
std::string officeSmall(Rng& r, int i) {
  const size_t size = 100 + r.below(3900);
  if (i % 3 == 0) {
    std::string out(size, '\0');
    for (auto& c : out) c = static_cast<char>(r.next());
    return out;
  }
  return sourceText(r, size);
}

// Documents: text with random pictures in between.
std::string officeDoc(Rng& r) {
  // From 64 KiB up to one byte under 1 MiB. A picture of 2 KiB comes up about once in three turns
  // against some 4 KiB of text, so about a fifth of the bytes are random.
  const size_t size = (64 << 10) + r.below((1 << 20) - (64 << 10));
  std::string out;
  out.reserve(size + 64);
  while (out.size() < size) {
    if (r.below(3) == 0) {
      for (int k = 0; k < 2048; ++k) out += static_cast<char>(r.next());
    } else {
      out += sourceText(r, 4096);
    }
  }
  out.resize(size);
  return out;
}

// A database page: a header, rows of text and numbers, free space zeroed.
void dbPage(Rng& r, char* page) {
  std::memset(page, 0, kDbPage);
  // At most 8191 bytes are used: the last word then starts at 8184 and ends exactly at the page's
  // end.
  int64_t used = 64 + static_cast<int64_t>(r.below(kDbPage - 64));
  for (int64_t k = 0; k < used; k += 8) {
    // About one word in four is random; the others hold a number below 100,000 in the low half and
    // four 0x20 bytes in the high half.
    uint64_t v = r.below(4) == 0 ? r.next() : (r.below(100000) | 0x2020202000000000ULL);
    std::memcpy(page + k, &v, 8);
  }
}

void writeDb(const std::string& path, uint64_t seed) {
  Rng r(seed);
  std::ofstream f(path, std::ios::binary);
  std::vector<char> page(kDbPage);
  for (int64_t off = 0; off < kOfficeDb; off += kDbPage) {
    dbPage(r, page.data());
    f.write(page.data(), kDbPage);
  }
}

int createOffice(const std::string& dir) {
  Rng r(4242);
  std::string lastDir;
  for (int i = 0; i < kOfficeSmall; ++i) {
    std::string p = officeSmallPath(dir, i);
    std::string d = p.substr(0, p.rfind('/'));
    if (d != lastDir) mkdirs(d);
    lastDir = d;
    writeFile(p, officeSmall(r, i));
  }
  for (int i = 0; i < kOfficeDocs; ++i) {
    std::string p = officeDocPath(dir, i);
    mkdirs(p.substr(0, p.rfind('/')));
    writeFile(p, officeDoc(r));
  }
  mkdirs(dir + "/Shared/Database");
  writeDb(dir + "/Shared/Database/accounts.mdf", 77);
  return 0;
}

int changeOffice(const std::string& dir) {
  // officeSmall() picks text or random bytes by i, so a rewritten file stays of the kind it was.
  // Steps of 20 over 12 users reach only user0, user4 and user8.
  Rng r(8);
  // One small file in twenty rewritten, one document in twenty replaced.
  for (int i = 0; i < kOfficeSmall; i += 20) writeFile(officeSmallPath(dir, i), officeSmall(r, i));
  for (int i = 0; i < kOfficeDocs; i += 20) writeFile(officeDocPath(dir, i), officeDoc(r));
  // One page in twenty of the database rewritten in place.
  std::fstream f(dir + "/Shared/Database/accounts.mdf", std::ios::binary | std::ios::in | std::ios::out);
  std::vector<char> page(kDbPage);
  for (int64_t off = 0; off < kOfficeDb; off += 20 * kDbPage) {
    dbPage(r, page.data());
    f.seekp(off + static_cast<int64_t>(r.below(20)) * kDbPage);
    f.write(page.data(), kDbPage);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: datagen create|change|create-office|change-office DIR\n";
    return 2;
  }
  std::string cmd = argv[1];
  if (cmd == "create") return create(argv[2]);
  if (cmd == "change") return change(argv[2]);
  if (cmd == "create-office") return createOffice(argv[2]);
  if (cmd == "change-office") return changeOffice(argv[2]);
  std::cerr << "usage: datagen create|change|create-office|change-office DIR\n";
  return 2;
}
