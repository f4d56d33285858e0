// The one exclude-pattern rule of backups and mirrors.
//
// Patterns and paths are compared in lower case. A pattern holding a slash
// or a backslash is a path pattern, matched against the item's path below
// the source's top folder: it excludes the item it matches and everything
// below it (Windows\Temp excludes windows\temp and its content, but not a
// temp folder elsewhere). Any other pattern is a name pattern, matched
// against the item's name at every depth (*.tmp excludes A.TMP anywhere).
//
// Wildcards: "*" any run of characters (slashes included), "?" any one
// character, "[...]" one character of a class (ranges "a-z", negation
// "[^...]"); every other character, the backslash included, stands for
// itself. A malformed pattern ("[", "[]", "[a-]") matches nothing.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vw::repo {

// Whether the item with this relative path (either kind of slash) and name
// is excluded by any of the patterns.
bool MatchExclude(std::string_view relPath, std::string_view name,
                  const std::vector<std::string>& patterns);

// Whole-text wildcard match of pattern against text (both compared as
// given); false for a malformed pattern.
bool wildcardMatch(std::string_view pattern, std::string_view text);

// The patterns prepared once for many items (lower-cased, trimmed, split
// into path and name patterns); Match gives what MatchExclude gives.
class ExcludeSet {
 public:
  explicit ExcludeSet(const std::vector<std::string>& patterns);
  bool Match(std::string_view relPath, std::string_view name) const;
  bool Empty() const { return paths_.empty() && names_.empty(); }

 private:
  std::vector<std::string> paths_;
  std::vector<std::string> names_;
};

}  // namespace vw::repo
