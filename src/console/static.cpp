/*
 * Answers a request from the table of embedded files and keeps nothing between requests. The
 * request path becomes a table name, a binary search finds the entry, and its bytes go out with a
 * content type chosen from the entry's name. The method and the query play no part in the lookup.
 */
#include "console/static.h"

#include <algorithm>
#include <string>

#include "base/text.h"
#include "console/assets.h"

namespace vw::console {

// The binary search needs uiAssets() sorted by name. It stops at the first name not less than the
// wanted one, so the equality check decides: among "a.js" and "c.js", "b.js" lands on "c.js" and
// gives null.
const Asset* findAsset(std::string_view name) {
  const auto& all = uiAssets();
  auto it = std::lower_bound(all.begin(), all.end(), name,
                             [](const Asset& a, std::string_view n) { return a.name < n; });
  if (it == all.end() || it->name != name) return nullptr;
  return &*it;
}

std::string_view contentTypeOf(std::string_view name) {
  auto dot = name.rfind('.');
  auto slash = name.rfind('/');
  // A dot before the last slash belongs to a folder: in "v1.2/readme" the dot is at 2 and the
  // slash at 4, so the name has no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return "application/octet-stream";
  }
  std::string ext = ToLowerAscii(name.substr(dot));
  struct Type {
    const char* ext;
    const char* type;
  };
  static const Type kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
  };
  for (const auto& t : kTypes) {
    if (ext == t.ext) return t.type;
  }
  return "application/octet-stream";
}

void serveStatic(const httplib::Request& r, httplib::Response& w) {
  // Set before the lookup, so the 404 answer carries these headers too.
  w.set_header("Cache-Control", "no-store");
  w.set_header("X-Frame-Options", "DENY");
  w.set_header("Content-Security-Policy", kContentSecurityPolicy);

  // Names are looked up as they stand in the table of embedded files, so no
  // path can reach anything outside it.
  std::string_view path = r.path;
  const Asset* a = nullptr;
  if (path == "/") {
    a = findAsset("index.html");
  } else if (HasPrefix(path, "/") && !HasSuffix(path, "/")) {
    a = findAsset(path.substr(1));
  }
  if (!a) {
    w.status = 404;
    w.set_header("X-Content-Type-Options", "nosniff");
    w.set_content("404 page not found\n", "text/plain; charset=utf-8");
    return;
  }
  w.status = 200;
  w.set_content(std::string(a->bytes()), std::string(contentTypeOf(a->name)));
}

}  // namespace vw::console
