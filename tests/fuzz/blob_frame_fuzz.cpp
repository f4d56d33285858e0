// A blob file of a repository: its frame through decode, then the whole
// file through GetBlob's checks. The first byte picks the plain or the
// encrypted repository; the rest is the file.
#include "base/winpath.h"
#include "platform/fs.h"
#include "repo_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const vw::repo::Repo& r = vw::fuzz::testRepo(data[0] & 1);
  std::string_view file(reinterpret_cast<const char*>(data) + 1, size - 1);
  // A blob inflates to at most one chunk.
  const size_t limit = vw::fuzz::boundFor(size) + 2 * vw::repo::kMaxChunkSize;

  // Blob files are sealed with their name as associated data.
  const std::string id(64, 'a');
  vw::Result<std::string> plain;
  {
    vw::fuzz::MemoryBound bound(limit);
    plain = r.decode(file, id);
  }
  if (plain) {
    FUZZ_CHECK(plain->size() <= static_cast<size_t>(vw::repo::kMaxChunkSize));
    // What decodes is framed again and reads back the same.
    for (bool compress : {false, true}) {
      auto enc = r.encode(*plain, compress, id);
      FUZZ_CHECK(enc.has_value());
      auto again = r.decode(enc->Bytes, id);
      FUZZ_CHECK(again.has_value() && *again == *plain);
    }
  } else {
    FUZZ_CHECK(!plain.error().message().empty());
  }

  // From the disk the content must also match its identifier, which bytes
  // made up here never do.
  const std::string path = r.blobPath(id);
  (void)vw::platform::fs().MkdirAll(vw::winpath::Parent(path), 0755);
  if (!vw::platform::WriteWholeFile(path, file, 0644)) vw::fuzz::fail("cannot write", path);
  vw::Result<std::string> got;
  {
    vw::fuzz::MemoryBound bound(limit);
    got = r.GetBlob(id);
  }
  FUZZ_CHECK(!got.has_value());
  return 0;
}
