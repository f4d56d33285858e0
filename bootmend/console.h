// The restore tool's console: every prompt is read as one trimmed line
// through one buffered reader for the whole run, and every text goes to one
// output. Tests hand it string streams.
#pragma once

#include <functional>
#include <istream>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace vw::bootmend {

class Console {
 public:
  // echo turns the echo of typed characters on or off (false when the input
  // is not a console).
  Console(std::istream& in, std::ostream& out, std::function<bool(bool)> echo);

  std::ostream& out() { return out_; }
  void print(std::string_view text);
  // Prints the prompt, reads one line and trims it ("" at the end of input).
  std::string ask(std::string_view prompt);
  // As ask, with the typed characters not shown; a line end follows.
  std::string askSecret(std::string_view prompt);
  // ask until the answer is a number from 1 to n; nullopt for an empty
  // answer or "q".
  std::optional<int> pick(std::string_view prompt, int n);
  void header();
  // "Press Enter to continue...".
  void pause();
  // True once the input has ended.
  bool ended() const { return ended_; }

 private:
  std::istream& in_;
  std::ostream& out_;
  std::function<bool(bool)> echo_;
  bool ended_ = false;
};

// Text of the tool's fixed version.
inline constexpr const char* kVersion = "2.1.0";

// s padded with blanks to width characters (not bytes), so accented names
// and "…" line up in the columns.
std::string padRight(std::string_view s, size_t width);
// s when it has at most max characters; else its first keep characters and
// "…". Never cuts inside a character.
std::string cutText(std::string_view s, size_t max, size_t keep);
// Whole seconds as 1h2m3s, 4m5s or 6s.
std::string fmtDuration(int64_t nanoseconds);

}  // namespace vw::bootmend
