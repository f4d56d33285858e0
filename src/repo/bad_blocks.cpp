#include "repo/bad_blocks.h"

#include "base/winpath.h"
#include "platform/fs.h"
#include "repo/repo.h"

namespace vw::repo {

namespace fsys = vw::platform;

namespace {

// 64 characters and a line break per identifier: about four million.
constexpr int64_t kMaxListBytes = int64_t{256} << 20;

Status writeList(const Repo& r, const BlobSet& ids) {
  if (ids.Size() == 0) {
    Status st = fsys::fs().Remove(badBlocksPath(r));
    if (!st && !fsys::IsNotExist(st.error())) return st;
    return Ok();
  }
  std::string text;
  text.reserve(ids.Size() * 65);
  char hex[64];
  for (const BlobId& id : ids.Ids()) {
    id.HexTo(hex);
    text.append(hex, 64);
    text += '\n';
  }
  return writeAtomic(badBlocksPath(r), text, ReplaceMode::kReplace);
}

}  // namespace

std::string badBlocksPath(const Repo& r) { return winpath::Join(r.Dir(), "bad-blocks"); }

Result<BlobSet> readBadBlocks(const Repo& r) {
  const std::string path = badBlocksPath(r);
  BlobSet out;
  auto info = fsys::fs().Stat(path);
  if (!info) {
    if (fsys::IsNotExist(info.error())) {
      out.Seal();
      return out;
    }
    return Fail(info.error());
  }
  if (info->size > kMaxListBytes) return Fail("the list of damaged blocks is too large");
  VW_ASSIGN(std::string text, fsys::ReadWholeFile(path));
  if (static_cast<int64_t>(text.size()) > kMaxListBytes) return Fail("the list of damaged blocks is too large");
  out.Reserve(text.size() / 65);
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + at, end - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) {
      auto id = BlobId::FromHex(line);
      if (!id) return Fail(ErrDamaged);
      out.Add(*id);
    }
    at = end + 1;
  }
  out.Seal();
  return out;
}

Status rememberBadBlocks(const Repo& r, const std::vector<BlobId>& bad, const std::vector<BlobId>& damaged) {
  // Renamed, not deleted: a person may still want to look at them, and a
  // backup that meets their content again writes a sound copy in their place.
  for (const BlobId& id : damaged) {
    const std::string path = r.blobPath(id.Hex());
    (void)fsys::fs().Rename(path, path + ".damaged");
  }
  // A list that cannot be read is replaced: what it held is found again by
  // the next check.
  BlobSet ids;
  if (auto listed = readBadBlocks(r)) ids = std::move(*listed);
  else ids.Seal();
  BlobSet found;
  for (const BlobId& id : bad) found.Add(id);
  for (const BlobId& id : damaged) found.Add(id);
  found.Seal();
  ids.Merge(found);
  return writeList(r, ids);
}

Status forgetBadBlocks(const Repo& r, const BlobSet& stored) {
  VW_ASSIGN(BlobSet listed, readBadBlocks(r));
  BlobSet left;
  for (const BlobId& id : listed.Ids()) {
    if (!stored.Contains(id)) left.Add(id);
  }
  left.Seal();
  if (left.Size() == listed.Size()) return Ok();
  return writeList(r, left);
}

}  // namespace vw::repo
