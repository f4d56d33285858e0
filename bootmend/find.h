// Finding disk-image chains on drives and listing their restore points.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "image/chain.h"

namespace vw::bootmend {

// One restore point offered to the user.
struct Restorable {
  std::shared_ptr<const image::ImageChain> Chain;  // Dir is where its chain file was found
  image::ImageVersion Version;
  bool Full = false;  // the first version of its chain
};

// Every restore point of the chains found under the roots, newest first.
// Each root is searched for root\chain.json, root\*\chain.json,
// root\chains\*\chain.json, root\Vaultwick\*\*\chains\*\chain.json,
// root\*\Vaultwick\*\*\chains\*\chain.json and root\*\*\chains\*\chain.json
// (each * one folder name; links are not entered). A folder is loaded once;
// a chain file that is not a valid chain is passed over.
std::vector<Restorable> FindImages(const std::vector<std::string>& roots);

// The restore point's line in the list (without its number).
std::string ListLine(const Restorable& r);

}  // namespace vw::bootmend
