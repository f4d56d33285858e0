/*
 * Turns an error into one short cause by searching its lower-cased text for known wordings in a
 * fixed table. Text that matches nothing falls back to a path error's inner message, or else to
 * the whole text. The restore variant runs the same search and rewords just the full-drive answer.
 */
#include "repo/friendly.h"

#include <array>
#include <string_view>

#include "base/text.h"

namespace vw::repo {

namespace {

struct Group {
  std::array<std::string_view, 3> parts;  // empty parts are unused
  std::string_view result;
};

// Order matters: the first group with a match decides ("access is denied"
// beats "disk is full" in one text).
constexpr std::string_view kDriveFull = "the backup drive is full";

constexpr std::array<Group, 5> kGroups = {{
    {{"being used by another process", "sharing violation", "locked a portion"},
     "the file is open in another program"},
    {{"access is denied", "permission denied", ""}, "access denied"},
    {{"not enough space", "no space left", "disk is full"}, kDriveFull},
    {{"network name is no longer available", "network path was not found", ""},
     "the network connection was lost"},
    {{"cannot find the path", "no such file", "cannot find the file"}, "not found"},
}};

}  // namespace

std::string FriendlyErr(const Error& err) {
  const std::string& text = err.message();
  const std::string lower = ToLowerAscii(text);
  for (const Group& g : kGroups) {
    for (std::string_view part : g.parts) {
      // The empty check is needed because find returns position 0 for an empty part, which would
      // make an unused slot match every text.
      if (!part.empty() && lower.find(part) != std::string::npos) return std::string(g.result);
    }
  }
  if (auto p = err.AsPath(); p && p->inner) return p->inner->message();
  return text;
}

std::string FriendlyRestoreErr(const Error& err) {
  std::string text = FriendlyErr(err);
  // Comparing with the constant the table itself uses keeps this test right if the wording is
  // edited.
  if (text == kDriveFull) return "the target drive is full";
  return text;
}

std::string FriendlyErr(const std::optional<Error>& err) {
  if (!err) return "";
  return FriendlyErr(*err);
}

}  // namespace vw::repo
