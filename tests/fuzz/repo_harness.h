// Repositories made once per process for the fuzz targets that read files
// of one: a plain one and an encrypted one, in the scratch folder.
#pragma once

#include <memory>
#include <string>

#include "harness.h"
#include "repo/repo.h"

namespace vw::fuzz {

inline const vw::repo::Repo& testRepo(bool encrypted) {
  static const auto make = [](const char* name, const char* password) {
    const std::string dir = freshDir(name);
    auto r = vw::repo::Repo::Create(dir, password, "FUZZ-PC", "Fuzz job", "fuzz00000001");
    if (!r) fail("cannot make a repository", r.error().message());
    return std::move(*r);
  };
  static const std::unique_ptr<vw::repo::Repo> plain = make("repo-plain", "");
  if (!encrypted) return *plain;
  static const std::unique_ptr<vw::repo::Repo> sealed = make("repo-sealed", "secret");
  return *sealed;
}

}  // namespace vw::fuzz
