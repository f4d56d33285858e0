/*
 * Writes a shortcut file through a shell link object. The object comes from a factory the caller
 * passes in, so another implementation can stand in for the shell. makeShortcut clears the old
 * link first, and comShortcut then fills the object, saves it and confirms that the file exists.
 */
#include "setup/shortcut.h"

#include <cstdio>

#include "platform/fs.h"

namespace vw::setup {

using platform::HRESULT;

namespace {

std::string hex(HRESULT hr) {
  char buf[16];
  // The cast prints a negative code as its usual eight digits, such as 0x80004005.
  std::snprintf(buf, sizeof buf, "0x%x", static_cast<unsigned>(hr));
  return buf;
}

}  // namespace

LinkFactory ShellLinkFactory() {
  return [](std::unique_ptr<platform::ShellLinkObject>& out) -> HRESULT {
    out = std::make_unique<platform::ShellLink>();
    return platform::kS_OK;
  };
}

Status comShortcut(const std::string& link, const std::string& target, const std::string& folder,
                   const std::string& description, const LinkFactory& make) {
  std::unique_ptr<platform::ShellLinkObject> obj;
  HRESULT hr = make(obj);
  // A factory that reports success but delivers no object is treated as a failure too.
  if (hr < 0 || !obj) return Fail("shell link not available (" + hex(hr) + ")");
  // The answers of the setters are not checked: Save reports what matters.
  (void)obj->SetPath(target);
  (void)obj->SetWorkingDirectory(folder);
  (void)obj->SetDescription(description);
  (void)obj->SetIconLocation(target, 0);
  hr = obj->QueryPersistFile();
  if (hr < 0) return Fail("IPersistFile not available (" + hex(hr) + ")");
  hr = obj->Save(link, true);
  // Unlike the checks above, any code but zero fails here, even a positive one such as S_FALSE.
  if (hr != 0) return Fail("saving the shortcut failed (" + hex(hr) + ")");
  // This proves something only because makeShortcut removed the old link; a stale file would pass
  // as well.
  if (!platform::Exists(link)) return Fail("shortcut file was not created");
  return Ok();
}

Status makeShortcut(const std::string& link, const std::string& target, const std::string& folder,
                    const std::string& description, const LinkFactory& make) {
  (void)platform::fs().Remove(link);
  return comShortcut(link, target, folder, description, make);
}

}  // namespace vw::setup
