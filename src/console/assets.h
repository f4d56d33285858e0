// The web front end carried inside the program.
//
// Every file of the source tree's ui/ folder is compiled into the program at
// build time (ui_assets.cmake); the console serves them from memory and
// never from the disk, so what the browser gets is exactly what was built.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace vw::console {

struct Asset {
  std::string_view name;  // path inside ui/, "/" separated ("index.html")
  const unsigned char* data;
  size_t size;

  std::string_view bytes() const { return {reinterpret_cast<const char*>(data), size}; }
};

// All embedded files, sorted by name. Defined in the generated source.
const std::vector<Asset>& uiAssets();

// The embedded file with exactly that name (case-sensitive), or nullptr.
const Asset* findAsset(std::string_view name);

// The content type served for a file name, by its extension.
std::string_view contentTypeOf(std::string_view name);

}  // namespace vw::console
