// The shell's link object: writes shortcut (".lnk") files in the shell-link
// binary format, as the shell's own link object does when a program sets its
// target, working folder, comment and icon and saves it.
//
// The file holds the 76-byte header (the target's attributes, times and
// size, icon index, "show normal"), the link information (the target's
// volume: drive type, serial number and label; its local path, in ANSI and
// UTF-16) and the strings (comment, working folder, icon location) in
// UTF-16, closed by the empty extra-data block. Windows resolves such a link
// through its link information; it carries no item-identifier list.
//
// Results are HRESULTs, as the shell answers them: S_OK, or the failure of
// the file system as 0x8007xxxx (HRESULT_FROM_WIN32), for example
// 0x80070003 when the link's folder does not exist.
#pragma once

#include <cstdint>
#include <string>

namespace vw::platform {

using HRESULT = int32_t;
inline constexpr HRESULT kS_OK = 0;
inline constexpr HRESULT kE_FAIL = static_cast<HRESULT>(0x80004005);
// A Windows error number as an HRESULT.
HRESULT HResultFromWin32(int code);

// What the setup program calls on the link object. Tests replace it to
// make the shell fail.
class ShellLinkObject {
 public:
  virtual ~ShellLinkObject() = default;
  virtual HRESULT SetPath(const std::string& target) = 0;
  virtual HRESULT SetWorkingDirectory(const std::string& folder) = 0;
  virtual HRESULT SetDescription(const std::string& text) = 0;
  virtual HRESULT SetIconLocation(const std::string& file, int index) = 0;
  // Asks for the object's file-persistence side (Save); the shell's own
  // object always has it.
  virtual HRESULT QueryPersistFile() { return kS_OK; }
  // Writes the link file (a Windows path); remember: it becomes the
  // object's current file.
  virtual HRESULT Save(const std::string& link, bool remember) = 0;
};

// The shell's own link object.
class ShellLink : public ShellLinkObject {
 public:
  HRESULT SetPath(const std::string& target) override;
  HRESULT SetWorkingDirectory(const std::string& folder) override;
  HRESULT SetDescription(const std::string& text) override;
  HRESULT SetIconLocation(const std::string& file, int index) override;
  HRESULT Save(const std::string& link, bool remember) override;

  // The bytes Save writes.
  std::string Serialize() const;

 private:
  std::string target_, workDir_, description_, iconFile_;
  int iconIndex_ = 0;
  std::string current_;
};

}  // namespace vw::platform
