// Point files for the point targets. The first input byte picks how the
// rest is used: even, it is the point file as found on the drive (frame,
// gzip, JSON); odd, it is the JSON, which the target frames and gzips as the
// program does, so that mutations reach the JSON reader.
#pragma once

#include <zlib.h>

#include <string>
#include <string_view>

#include "platform/fs.h"
#include "repo/compress.h"
#include "repo/pointio.h"
#include "repo_harness.h"

namespace vw::fuzz {

// Writes the point file at path of r from the input; returns the JSON size
// the file holds (at most cap, 0 when it does not inflate).
inline size_t writePointFile(const vw::repo::Repo& r, const std::string& path, std::string_view assoc,
                             const uint8_t* data, size_t size, size_t cap) {
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) {
    vw::repo::compress::GzipWriter gz;
    gz.Write(rest);
    if (!vw::repo::pointio::WriteEncoded(r, path, gz.Finish(), assoc)) fail("cannot write", path);
    return rest.size();
  }
  if (!vw::platform::WriteWholeFile(path, rest, 0644)) fail("cannot write", path);
  // The JSON a gzip member inflates to, counted without keeping it.
  auto framed = r.decode(rest, assoc);
  if (!framed) return 0;
  z_stream zs{};
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return 0;
  zs.next_in = reinterpret_cast<Bytef*>(framed->data());
  zs.avail_in = static_cast<uInt>(framed->size());
  size_t total = 0;
  char buf[1 << 16];
  for (;;) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    int rc = inflate(&zs, Z_NO_FLUSH);
    total += sizeof buf - zs.avail_out;
    if (rc != Z_OK || total >= cap) break;
  }
  inflateEnd(&zs);
  return total < cap ? total : cap;
}

}  // namespace vw::fuzz
