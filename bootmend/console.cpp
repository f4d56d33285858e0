/*
 * Reads trimmed lines from one input stream and writes prompts to one output stream, and formats
 * text for the menu's columns. The secret and numbered questions and the pause all go through ask,
 * which records the end of input in a flag that callers test with ended(). The text helpers count
 * UTF-8 characters instead of bytes, so padding and cutting agree on width.
 */
#include "bootmend/console.h"

#include <cstdio>
#include <string>

#include "base/text.h"

namespace vw::bootmend {

namespace {

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so "é", stored as C3 A9,
// counts as 1.
size_t chars(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// The byte length of the first n characters of s.
size_t prefixBytes(std::string_view s, size_t n) {
  size_t i = 0, seen = 0;
  for (; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      // Stops at the first byte of character n + 1, so the continuation bytes of character n are
      // still included.
      if (seen == n) break;
      ++seen;
    }
  }
  return i;
}

}  // namespace

Console::Console(std::istream& in, std::ostream& out, std::function<bool(bool)> echo)
    : in_(in), out_(out), echo_(std::move(echo)) {}

void Console::print(std::string_view text) {
  out_ << text;
  // The prompt has no line end, so it is flushed before the read blocks.
  out_.flush();
}

std::string Console::ask(std::string_view prompt) {
  print(prompt);
  std::string line;
  if (!std::getline(in_, line)) {
    ended_ = true;
    return "";
  }
  return TrimSpace(line);
}

std::string Console::askSecret(std::string_view prompt) {
  bool off = echo_ && echo_(false);
  std::string answer = ask(prompt);
  // Echo is turned back on only if the call above reported turning it off.
  if (off) echo_(true);
  print("\n");
  return answer;
}

std::optional<int> Console::pick(std::string_view prompt, int n) {
  for (;;) {
    std::string a = ask(prompt);
    // End of input also arrives here as an empty answer, which ends the loop.
    if (a.empty() || a == "q" || a == "Q") return std::nullopt;
    // Nine digits at most fit an int, so stoi cannot overflow.
    bool digits = a.size() <= 9;
    for (char c : a) digits = digits && c >= '0' && c <= '9';
    if (digits) {
      int v = std::stoi(a);
      if (v >= 1 && v <= n) return v;
    }
    char buf[96];
    std::snprintf(buf, sizeof buf, "  Type a number from 1 to %d (or Enter to go back).\n", n);
    print(buf);
  }
}

void Console::header() {
  const std::string rule = "  " + std::string(62, '=') + "\n";
  print("\n" + rule + "    Vaultwick Recovery " + kVersion + "  -  restore a disk image\n" + rule + "\n");
}

void Console::pause() { (void)ask("\nPress Enter to continue..."); }

std::string padRight(std::string_view s, size_t width) {
  std::string out(s);
  for (size_t n = chars(s); n < width; ++n) out += ' ';
  return out;
}

std::string cutText(std::string_view s, size_t max, size_t keep) {
  if (chars(s) <= max) return std::string(s);
  return std::string(s.substr(0, prefixBytes(s, keep))) + "\xE2\x80\xA6";
}

std::string fmtDuration(int64_t ns) {
  // Adds half a second to round to the nearest second: 61.5 s gives 62, shown as 1m2s.
  int64_t secs = (ns + 500'000'000) / 1'000'000'000;
  if (secs < 0) secs = 0;
  const long long h = secs / 3600, m = (secs / 60) % 60, s = secs % 60;
  char buf[64];
  if (h > 0) std::snprintf(buf, sizeof buf, "%lldh%lldm%llds", h, m, s);
  else if (m > 0) std::snprintf(buf, sizeof buf, "%lldm%llds", m, s);
  else std::snprintf(buf, sizeof buf, "%llds", s);
  return buf;
}

}  // namespace vw::bootmend
