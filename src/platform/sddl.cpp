// The SDDL reader behind setDACL: owner, group, DACL and SACL with their
// flags and entries, checked the way the system's converter checks them.
#include <cctype>
#include <set>

#include "base/text.h"
#include "platform/fs.h"
#include "platform/winsys.h"

namespace vw::platform {

namespace {

// Both codes reach the caller through sddlErr: 1336 for a fault in the structure, flags, rights or
// GUIDs of the text, 1337 for an owner, group or entry whose SID does not pass validSid.
constexpr int kErrInvalidAcl = 1336;
constexpr int kErrInvalidSid = 1337;

const std::set<std::string> kSidAliases = {
    "AA", "AC", "AN", "AO", "AP", "AS", "AU", "BA", "BG", "BO", "BU", "CA", "CD", "CG", "CN", "CO", "CY",
    "DA", "DC", "DD", "DG", "DU", "EA", "ED", "EK", "ER", "ES", "HA", "HI", "IS", "IU", "KA", "LA", "LG",
    "LS", "LU", "LW", "ME", "MP", "MU", "NO", "NS", "NU", "OW", "PA", "PO", "PS", "PU", "RA", "RC", "RD",
    "RE", "RM", "RO", "RS", "RU", "SA", "SI", "SO", "SS", "SU", "SY", "UD", "WD", "WR"};
const std::set<std::string> kAceTypes = {"A", "D", "OA", "OD", "AU", "AL", "OU", "OL", "ML", "XA", "XD",
                                         "ZA", "XU", "RA", "SP", "SA", "TL", "FL", "SD"};
const std::set<std::string> kAceFlags = {"CI", "OI", "NP", "IO", "ID", "SA", "FA", "TP", "CR"};
const std::set<std::string> kRights = {"GA", "GR", "GW", "GX", "RC", "SD", "WD", "WO", "RP", "WP", "CC",
                                       "DC", "LC", "SW", "LO", "DT", "CR", "FA", "FR", "FW", "FX", "KA",
                                       "KR", "KW", "KX", "NR", "NW", "NX"};

// The message quotes the whole text and then the part from the failing position on, so a caller
// can see where reading stopped; rest is a tail of sddl in each call below.
Error sddlErr(std::string_view sddl, std::string_view rest, int code) {
  return Error::System(code, "invalid security descriptor \"" + std::string(sddl) + "\" at \"" +
                                 std::string(rest) + "\": " + WinErrorText(code));
}

// The empty text is refused here, which is what makes validSid reject a doubled or trailing dash
// such as "S-1-5--18".
bool isDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// Accepts a two-letter alias in upper case or the long form. For "S-1-5-18" the first four
// characters are skipped and "5" and "18" must each be digits; neither the size of the numbers nor
// how many there are is checked.
bool validSid(std::string_view s) {
  if (kSidAliases.count(std::string(s))) return true;
  if (!HasPrefix(s, "S-1-")) return false;
  auto parts = Split(s.substr(4), "-");
  if (parts.empty()) return false;
  for (const auto& p : parts)
    if (!isDigits(p)) return false;
  return true;
}

// Three spellings pass: hexadecimal, decimal, or a run of two-letter names such as "GRGX". Unlike
// the entry flags, empty rights are an error.
bool validRights(std::string_view s) {
  if (s.empty()) return false;
  if (HasPrefix(s, "0x") || HasPrefix(s, "0X")) {
    // Ten characters are "0x" and eight digits, the most a 32-bit mask can hold; a bare "0x" has
    // no digit and is refused.
    if (s.size() == 2 || s.size() > 10) return false;
    for (char c : s.substr(2))
      if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    return true;
  }
  // Decimal has to be tried before the pair check, since a number may have an odd length, as
  // "983551" does not but "123" does.
  if (isDigits(s)) return true;
  if (s.size() % 2 != 0) return false;
  for (size_t i = 0; i < s.size(); i += 2)
    if (!kRights.count(std::string(s.substr(i, 2)))) return false;
  return true;
}

// An empty text passes, because its length is even and the loop does not run; an entry without
// flags is normal.
bool validAceFlags(std::string_view s) {
  if (s.size() % 2 != 0) return false;
  for (size_t i = 0; i < s.size(); i += 2)
    if (!kAceFlags.count(std::string(s.substr(i, 2)))) return false;
  return true;
}

// Empty means the entry names no object type. Otherwise the form is 8-4-4-4-12 hexadecimal digits
// without braces, which puts the dashes at 8, 13, 18 and 23 of 36 characters.
bool validGuid(std::string_view s) {
  if (s.empty()) return true;
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
  }
  return true;
}

// A component starts only where one of the four letters is directly followed by a colon. That ends
// a SID without a separator: in "O:BAG:SY" the scan passes "B" and "A" and stops at "G:".
bool isComponentStart(std::string_view s, size_t i) {
  return i + 1 < s.size() && s[i + 1] == ':' && (s[i] == 'O' || s[i] == 'G' || s[i] == 'D' || s[i] == 'S');
}

}  // namespace

// Walks the text once from left to right, with i at the first unread character. The components may
// come in any order but each at most once, and the first fault ends the reading with an error, so
// no partly filled descriptor is returned.
Result<SecurityDescriptor> ParseSDDL(std::string_view sddl) {
  SecurityDescriptor sd;
  size_t i = 0;
  std::set<char> seen;
  if (sddl.empty()) return Fail(sddlErr(sddl, sddl, kErrInvalidAcl));
  while (i < sddl.size()) {
    if (!isComponentStart(sddl, i) || seen.count(sddl[i])) return Fail(sddlErr(sddl, sddl.substr(i), kErrInvalidAcl));
    char kind = sddl[i];
    seen.insert(kind);
    i += 2;
    if (kind == 'O' || kind == 'G') {
      size_t start = i;
      while (i < sddl.size() && !isComponentStart(sddl, i)) ++i;
      std::string sid(sddl.substr(start, i - start));
      if (!validSid(sid)) return Fail(sddlErr(sddl, sddl.substr(start), kErrInvalidSid));
      (kind == 'O' ? sd.owner : sd.group) = sid;
      continue;
    }
    SddlAcl acl;
    // ACL flags run up to the first entry.
    while (i < sddl.size() && sddl[i] != '(' && !isComponentStart(sddl, i)) {
      // These are tried as prefixes in turn, so "PAI" is read as "P" and then "AI". They are
      // appended to acl.flags in the order of the text, and a character that starts none of them
      // is an error.
      static const char* kFlags[] = {"NO_ACCESS_CONTROL", "AI", "AR", "P"};
      bool matched = false;
      for (const char* f : kFlags) {
        if (HasPrefix(sddl.substr(i), f)) {
          acl.flags += f;
          i += std::string_view(f).size();
          matched = true;
          break;
        }
      }
      if (!matched) return Fail(sddlErr(sddl, sddl.substr(i), kErrInvalidAcl));
    }
    // Entries must follow one another directly. With none at all, as in "D:" or "D:P", the
    // component is still stored, with an empty entry list.
    while (i < sddl.size() && sddl[i] == '(') {
      size_t close = sddl.find(')', i);
      if (close == std::string_view::npos) return Fail(sddlErr(sddl, sddl.substr(i), kErrInvalidAcl));
      auto fields = Split(sddl.substr(i + 1, close - i - 1), ";");
      // "(A;;GA;;;SY)" splits into six fields: type "A", no flags, rights "GA", two empty GUIDs
      // and the SID "SY". A seventh field is allowed, but only the first six are kept.
      if (fields.size() != 6 && fields.size() != 7) return Fail(sddlErr(sddl, sddl.substr(i), kErrInvalidAcl));
      SddlAce ace{fields[0], fields[1], fields[2], fields[3], fields[4], fields[5]};
      if (!kAceTypes.count(ace.type) || !validAceFlags(ace.flags) || !validRights(ace.rights) ||
          !validGuid(ace.objectGuid) || !validGuid(ace.inheritGuid))
        return Fail(sddlErr(sddl, sddl.substr(i), kErrInvalidAcl));
      // Checked after the other fields, so an entry with both bad rights and a bad SID reports
      // 1336.
      if (!validSid(ace.sid)) return Fail(sddlErr(sddl, sddl.substr(i), kErrInvalidSid));
      acl.aces.push_back(std::move(ace));
      i = close + 1;
    }
    if (i < sddl.size() && !isComponentStart(sddl, i)) return Fail(sddlErr(sddl, sddl.substr(i), kErrInvalidAcl));
    (kind == 'D' ? sd.dacl : sd.sacl) = std::move(acl);
  }
  return sd;
}

}  // namespace vw::platform
