// Shortcut files of the setup program, written through the shell's link
// object (platform/shelllink.h).
//
// Errors, with the shell's answer in lower-case hexadecimal:
//   "shell link not available (0x%x)"      the link object can't be made
//   "IPersistFile not available (0x%x)"    it can't be saved to a file
//   "saving the shortcut failed (0x%x)"    Save failed (0x80070003: no such folder)
//   "shortcut file was not created"        Save answered success, no file
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "platform/shelllink.h"

namespace vw::setup {

// Makes a link object; a failing answer or no object fails the shortcut.
using LinkFactory = std::function<platform::HRESULT(std::unique_ptr<platform::ShellLinkObject>&)>;
// The shell's own link object.
LinkFactory ShellLinkFactory();

// Writes the shortcut file `link` that starts `target` in `folder`, with
// `description` as its comment and target's first icon as its icon.
Status comShortcut(const std::string& link, const std::string& target, const std::string& folder,
                   const std::string& description, const LinkFactory& make = ShellLinkFactory());
// Deletes an existing file at link (failure ignored), then comShortcut.
Status makeShortcut(const std::string& link, const std::string& target, const std::string& folder,
                    const std::string& description, const LinkFactory& make = ShellLinkFactory());

}  // namespace vw::setup
