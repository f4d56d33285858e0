/*
 * Builds the bytes of a Windows shortcut file in memory and writes them out. The setters only keep
 * their values; Serialize derives the flag bits from the fields that are filled, writes the fixed
 * header and then the sections these bits announce, and Save stores the result and turns a failure
 * into an HRESULT. The small put functions append to one growing string, so the order of the calls
 * is the layout of the file. A size known only at the end is written as zero first and patched by
 * set32.
 */
#include "platform/shelllink.h"

#include "base/text.h"
#include "base/winpath.h"
#include "platform/fs.h"
#include "platform/machine.h"

namespace vw::platform {

namespace {

// {00021401-0000-0000-C000-000000000046}, in its stored byte order.
constexpr unsigned char kLinkClsid[16] = {0x01, 0x14, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00,
                                          0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};

// Bits of the header's flag word. A reader learns from them alone which sections follow, so each
// bit set must have its section written and the reverse.
constexpr uint32_t kHasLinkInfo = 0x02;
constexpr uint32_t kHasName = 0x04;
constexpr uint32_t kHasWorkingDir = 0x10;
constexpr uint32_t kHasIconLocation = 0x40;
constexpr uint32_t kIsUnicode = 0x80;

constexpr uint32_t kAttrDirectory = 0x10;
constexpr uint32_t kAttrArchive = 0x20;
constexpr uint32_t kShowNormal = 1;
// 100-nanosecond intervals between 1601-01-01 and 1970-01-01.
constexpr int64_t kFiletimeEpoch = 116444736000000000LL;

// Writes the low byte first whatever the host's byte order, and drops bits above the sixteenth.
// The wider functions build on it.
void put16(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void put32(std::string& out, uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}
void put64(std::string& out, uint64_t v) {
  put32(out, static_cast<uint32_t>(v));
  put32(out, static_cast<uint32_t>(v >> 32));
}
// Overwrites four bytes already in the string; at + 4 must not exceed its size. It fills in the
// size fields that were written as zero.
void set32(std::string& out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// UTF-16LE code units of UTF-8 text (an invalid byte becomes U+FFFD).
std::u16string utf16(std::string_view s) {
  std::u16string out;
  for (size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    size_t n = Utf8Decode(s, i, cp);
    if (n == 0) {
      cp = 0xFFFD;
      // Stepping over one byte keeps the loop moving; with n left at 0 it would never end.
      n = 1;
    }
    i += n;
    // Above U+FFFF a character takes two units. U+1F600 less 0x10000 is 0xF600; its upper bits,
    // 0x3D, give 0xD83D and its lower ten, 0x200, give 0xDE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

void putUtf16(std::string& out, const std::u16string& s) {
  for (char16_t c : s) put16(out, c);
}

// A string of the string-data section: its length in UTF-16 units (at most
// 65535), then the units without a terminator.
void putCounted(std::string& out, const std::string& text) {
  std::u16string w = utf16(text);
  // The count field has 16 bits, so a longer text is cut; otherwise the count would wrap and a
  // reader would take the rest for the next section.
  if (w.size() > 0xFFFF) w.resize(0xFFFF);
  put16(out, static_cast<uint32_t>(w.size()));
  putUtf16(out, w);
}

// The ANSI form of a path: characters outside ASCII become '?', as a
// code page without them writes them.
std::string ansi(std::string_view s) {
  std::string out;
  // One byte is written per UTF-16 unit, so a character above U+FFFF becomes two question marks.
  for (char16_t c : utf16(s)) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  return out;
}

// The numbers are those of the Windows GetDriveType call; an unrecognised name gives 0, its code
// for unknown.
uint32_t driveTypeCode(const std::string& type) {
  if (type == "removable") return 2;
  if (type == "fixed") return 3;
  if (type == "network") return 4;
  if (type == "cdrom") return 5;
  if (type == "ramdisk") return 6;
  return 0;
}

// The link information: the target's volume and local path.
std::string linkInfo(const std::string& target) {
  // The target must begin with a drive letter; Serialize calls this only for a path that has a
  // drive root.
  const char letter = target[0];
  // A drive the machine does not describe is written as a fixed one (3) with serial 0 and no
  // label.
  uint32_t type = 3, serial = 0;
  std::string label;
  if (const DriveDesc* d = CurrentMachine()->Drive(letter)) {
    type = driveTypeCode(d->type);
    serial = d->serial.value_or(0);
    label = d->label;
  }
  std::string volume;
  put32(volume, 0);  // size, set below
  put32(volume, type);
  put32(volume, serial);
  // Four fields of four bytes are 16, or 0x10. With an empty label the block is 17 bytes, the last
  // being the terminating zero.
  put32(volume, 0x10);  // the label follows the four fields
  volume += ansi(label);
  volume.push_back('\0');
  set32(volume, 0, static_cast<uint32_t>(volume.size()));

  // Nine fields of four bytes are 36, or 0x24. The offsets below count from the start of this
  // block and must follow the order in which the parts are appended.
  const uint32_t headerSize = 0x24;  // with the UTF-16 path offsets
  const std::string local = ansi(target);
  const uint32_t volumeAt = headerSize;
  // For "C:\a.exe", eight characters, and an empty label: the volume lies at 36, the path at 36 +
  // 17 = 53, the suffix at 53 + 8 + 1 = 62, the UTF-16 path at 63 and its suffix at 63 + 2 * 9 =
  // 81. Two more bytes make 83 in all.
  const uint32_t localAt = volumeAt + static_cast<uint32_t>(volume.size());
  const uint32_t suffixAt = localAt + static_cast<uint32_t>(local.size()) + 1;
  const uint32_t localWAt = suffixAt + 1;
  const std::u16string localW = utf16(target);
  const uint32_t suffixWAt = localWAt + static_cast<uint32_t>(2 * (localW.size() + 1));

  std::string info;
  put32(info, 0);  // size, set below
  put32(info, headerSize);
  put32(info, 0x1);  // volume and local base path present
  put32(info, volumeAt);
  put32(info, localAt);
  put32(info, 0);  // no network part
  put32(info, suffixAt);
  put32(info, localWAt);
  put32(info, suffixWAt);
  info += volume;
  info += local;
  info.push_back('\0');
  info.push_back('\0');  // empty common path suffix
  putUtf16(info, localW);
  put16(info, 0);
  put16(info, 0);  // empty UTF-16 suffix
  set32(info, 0, static_cast<uint32_t>(info.size()));
  return info;
}

}  // namespace

// Code 5 becomes 0x80070005. Zero and negative values pass unchanged, so success stays success and
// a value that is already a failing HRESULT is not wrapped again.
HRESULT HResultFromWin32(int code) {
  if (code <= 0) return code;
  return static_cast<HRESULT>(0x80070000u | (static_cast<uint32_t>(code) & 0xFFFF));
}

// Only stores the path, with slashes turned into backslashes; whether the target exists is not
// checked here or when saving.
HRESULT ShellLink::SetPath(const std::string& target) {
  target_ = winpath::FromSlash(target);
  return kS_OK;
}
HRESULT ShellLink::SetWorkingDirectory(const std::string& folder) {
  workDir_ = winpath::FromSlash(folder);
  return kS_OK;
}
HRESULT ShellLink::SetDescription(const std::string& text) {
  description_ = text;
  return kS_OK;
}
HRESULT ShellLink::SetIconLocation(const std::string& file, int index) {
  iconFile_ = winpath::FromSlash(file);
  iconIndex_ = index;
  return kS_OK;
}

std::string ShellLink::Serialize() const {
  uint32_t flags = kIsUnicode;
  // The link information needs a drive, so a relative target or one without a drive root gets
  // neither the bit nor the section.
  const bool local = target_.size() >= 3 && winpath::IsAbs(target_) && !winpath::DriveRoot(target_).empty();
  if (local) flags |= kHasLinkInfo;
  if (!description_.empty()) flags |= kHasName;
  if (!workDir_.empty()) flags |= kHasWorkingDir;
  if (!iconFile_.empty()) flags |= kHasIconLocation;

  // These values stand when the target is empty or cannot be read, so a link to a file that is not
  // there yet can still be written.
  uint32_t attrs = kAttrArchive;
  uint64_t filetime = 0;
  uint32_t size = 0;
  if (!target_.empty()) {
    if (auto st = fs().Stat(target_)) {
      attrs = st->isDir ? kAttrDirectory : kAttrArchive;
      // Nanoseconds become 100-nanosecond steps, moved to the 1601 epoch: one second after 1970 is
      // 10000000 + 116444736000000000 = 116444736010000000.
      filetime = static_cast<uint64_t>(st->mtimeNs / 100 + kFiletimeEpoch);
      // The field has 32 bits, so only the low part of a larger size is kept: 5 GiB is written as
      // 1 GiB.
      size = static_cast<uint32_t>(st->size);
    }
  }

  std::string out;
  // The header's own size, 76 bytes, which is exactly what the calls from here to the last
  // reserved zero append; a field added or dropped would shift the sections after it.
  put32(out, 0x4C);
  out.append(reinterpret_cast<const char*>(kLinkClsid), sizeof kLinkClsid);
  put32(out, flags);
  put32(out, attrs);
  put64(out, filetime);  // created
  put64(out, filetime);  // accessed
  put64(out, filetime);  // written
  put32(out, size);
  // A negative index keeps its bit pattern, -1 being written as 0xFFFFFFFF.
  put32(out, static_cast<uint32_t>(iconIndex_));
  put32(out, kShowNormal);
  put16(out, 0);  // no hot key
  put16(out, 0);
  put32(out, 0);
  put32(out, 0);

  // The sections carry no tag of their own and are told apart only by this order, so it must not
  // change.
  if (flags & kHasLinkInfo) out += linkInfo(target_);
  if (flags & kHasName) putCounted(out, description_);
  if (flags & kHasWorkingDir) putCounted(out, workDir_);
  if (flags & kHasIconLocation) putCounted(out, iconFile_);
  put32(out, 0);  // end of the extra data
  return out;
}

HRESULT ShellLink::Save(const std::string& link, bool remember) {
  auto st = WriteWholeFile(link, Serialize(), 0644);
  if (!st) {
    const int code = st.error().code();
    // An error without a positive code must not go through HResultFromWin32, which would return 0
    // unchanged and so report success.
    return code > 0 ? HResultFromWin32(code) : kE_FAIL;
  }
  // Reached only after a successful write, so a failed save leaves the remembered file as it was.
  if (remember) current_ = link;
  return kS_OK;
}

}  // namespace vw::platform
