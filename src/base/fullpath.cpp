/*
 * Recognises paths that start with a separator but name no volume, and puts them on a given drive
 * before cleaning.
 */
#include "base/fullpath.h"

#include "base/winpath.h"

namespace vw::winpath {

namespace {
bool rootedWithoutVolume(std::string_view path) {
  return !path.empty() && IsSeparator(path[0]) && VolumeName(path).empty();
}
}  // namespace

bool IsFull(std::string_view path) { return IsAbs(path) || rootedWithoutVolume(path); }

std::string OnDrive(std::string_view path, std::string_view systemDrive) {
  // With "C:", "\tmp\x" is joined to "C:\tmp\x".
  if (rootedWithoutVolume(path)) return Clean(std::string(systemDrive) + std::string(path));
  return Clean(path);
}

}  // namespace vw::winpath
