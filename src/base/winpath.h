// Windows path text, as plain string code.
//
// Paths are Windows paths ("C:\Data\a.txt", "\\nas\backup\x"); '/' is read
// as a separator and written as '\'. Cleaning follows the Windows rules of
// the system's runtime: a volume name ("C:" or "\\host\share") is kept as
// given, "." and ".." elements and repeated separators are resolved
// lexically, a ".." never climbs above the root.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vw::winpath {

bool IsSeparator(char c);

// "C:" for "C:\x" and "c:x"; "\\host\share" for UNC paths; "" otherwise.
std::string VolumeName(std::string_view path);
// True for "C:\..." and UNC paths.
bool IsAbs(std::string_view path);

// The shortest equivalent path ("" gives ".").
std::string Clean(std::string_view path);
// Joins the non-empty elements with '\' and cleans the result; "" when all
// are empty.
std::string Join(std::initializer_list<std::string_view> elems);
std::string Join(const std::vector<std::string>& elems);
inline std::string Join(std::string_view a, std::string_view b) { return Join({a, b}); }

// All but the last element, cleaned ("C:\a\b" -> "C:\a", "C:\a" -> "C:\",
// "C:\" -> "C:\", "a" -> ".").
std::string Parent(std::string_view path);
// The last element, trailing separators removed ("C:\a\b.txt" -> "b.txt",
// "C:\" -> "\", "" -> ".").
std::string Base(std::string_view path);
// The extension from the last dot of the last element ("" when none).
std::string Ext(std::string_view path);

// "D:\" for a path on drive D (letter upper-cased); "" when the path has no
// drive letter.
std::string DriveRoot(std::string_view path);
// "\\host\share" for a UNC path naming at least a share; "" otherwise.
std::string ShareRoot(std::string_view path);

// Comparison without regard to case (ASCII letters), after cleaning.
bool EqualFold(std::string_view a, std::string_view b);
// True when path is prefix or lies inside it: prefix "C:\Data" matches
// "c:\data" and "C:\Data\x" but not "C:\Database".
bool HasPrefixFold(std::string_view path, std::string_view prefix);

// The elements of a cleaned path below its volume and root
// ("C:\a\b" -> {"a","b"}).
std::vector<std::string> Elements(std::string_view path);

// --- File and folder names ---

// The nine characters Windows refuses in a file or folder name:
// \ / : * ? " < > |
bool IsReservedChar(char c);
// Whether name holds a character no Windows name can: a reserved character
// or a control character (below 0x20).
bool HasInvalidChar(std::string_view name);
// Whether name is one of the device names Windows reserves (CON, PRN, AUX,
// NUL, COM1-COM9, LPT1-LPT9) in any case, with or without an extension, and
// with blanks before the extension ignored ("aux .txt").
bool IsDeviceName(std::string_view name);
// Why name cannot be a file or folder name on Windows, in the user's words
// (to follow "<path>: "), or "" when it can. A name must not be empty, "."
// or ".."; must be UTF-8 text (names are Unicode on Windows); must hold no
// invalid character; must not end in a dot or a blank (Windows drops them,
// so the name would open another file); and must not be a device name.
// The one rule for what a backup takes and what a restore writes.
std::string NameFault(std::string_view name);
// NameFault(name) is "".
bool ValidName(std::string_view name);
// text made usable as a folder name: trimmed of white space, each reserved
// character replaced by "_", dots and blanks trimmed at both ends; fallback
// when nothing is left. Control characters are kept.
std::string SanitizeName(std::string_view text, std::string_view fallback);

// The cleaned folder and a name as found in it, the name kept as it is
// (Join would read separators and ".." in it): for naming an entry whose
// name is no valid Windows name.
std::string JoinName(std::string_view dir, std::string_view name);

// '/' to '\'.
std::string FromSlash(std::string_view path);
std::string ToSlash(std::string_view path);

}  // namespace vw::winpath
