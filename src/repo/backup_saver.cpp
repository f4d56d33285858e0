#include "repo/backup_saver.h"

#include <array>

#include "base/text.h"
#include "platform/fs.h"
#include "repo/chunker.h"
#include "repo/repo.h"

namespace vw::repo {

namespace {

constexpr std::array<std::string_view, 25> kNoCompression = {
    ".zip", ".rar", ".7z",  ".gz",  ".bz2", ".xz",   ".jpg",  ".jpeg", ".png",
    ".gif", ".webp", ".heic", ".mp4", ".mkv", ".avi",  ".mov",  ".mp3",  ".m4a",
    ".aac", ".docx", ".xlsx", ".pptx", ".dav", ".cab", ".msi"};

}  // namespace

bool KnownBlobs::Contains(const BlobId& id) const {
  if (previous_.Contains(id)) return true;
  std::lock_guard<std::mutex> lk(mu_);
  return added_.count(id) > 0;
}

void KnownBlobs::Add(const BlobId& id) {
  if (previous_.Contains(id)) return;
  std::lock_guard<std::mutex> lk(mu_);
  added_.insert(id);
}

bool noCompression(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  const size_t sep = name.find_last_of("/\\");
  if (sep != std::string_view::npos && sep > dot) return false;
  const std::string ext = ToLowerAscii(name.substr(dot));
  for (std::string_view e : kNoCompression) {
    if (ext == e) return true;
  }
  return false;
}

StoreResult storeFile(const Repo& r, const Context& ctx, const std::string& path, bool compress,
                      KnownBlobs& known, const std::function<void(int64_t)>& onBytes) {
  StoreResult res;
  auto opened = platform::fs().OpenRead(path);
  if (!opened) {
    res.Err = opened.error();
    return res;
  }
  std::unique_ptr<platform::ReadFile> file = std::move(*opened);
  bool useCompression = compress && !noCompression(path);
  bool wroteOne = false;

  Chunker chunker(*file, r.ChunkerParams());
  for (;;) {
    if (ctx.Done()) {
      res.Err = ctx.Err();
      return res;
    }
    auto next = chunker.Next();
    if (!next) {
      res.Err = next.error();
      return res;
    }
    const std::string_view chunk = *next;
    if (chunk.empty()) break;
    const auto len = static_cast<int64_t>(chunk.size());
    if (onBytes) onBytes(len);
    res.Read += len;

    const BlobId id = r.BlobID(chunk);
    if (!known.Contains(id) && !r.HasBlob(id)) {
      auto put = r.PutBlob(id, chunk, useCompression);
      if (!put) {
        res.Err = put.error();
        res.WriteFailed = true;
        return res;
      }
      res.Stored += put->Written;
      res.NewBlobs++;
      // Content that did not deflate at its start rarely does further on.
      if (!wroteOne && useCompression && !put->Compressed) useCompression = false;
      wroteOne = true;
    }
    known.Add(id);
    res.Ids.push_back(id);
  }
  return res;
}

}  // namespace vw::repo
