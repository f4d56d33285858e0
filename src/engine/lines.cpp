/*
 * Splits a file into lines from 64 KiB reads, carrying an unfinished line over to the next read.
 */
#include "engine/lines.h"

#include <memory>

#include "platform/fs.h"

namespace vw::engine {

Status ForEachLine(const std::string& path, size_t maxLen,
                   const std::function<void(std::string_view)>& fn) {
  VW_ASSIGN(std::unique_ptr<platform::ReadFile> f, platform::fs().OpenRead(path));
  std::string buf(64 * 1024, '\0');
  std::string line;
  bool tooLong = false;  // the current line passed maxLen: drop it up to its end
  for (;;) {
    VW_ASSIGN(size_t n, f->Read(buf.data(), buf.size()));
    if (n == 0) break;
    std::string_view chunk(buf.data(), n);
    while (!chunk.empty()) {
      size_t nl = chunk.find('\n');
      std::string_view part = chunk.substr(0, nl);
      if (!tooLong) {
        // Tested before appending, so line never outgrows maxLen: with a limit of 10 and 8 bytes
        // held, a part of 2 is kept and a part of 3 drops the line.
        if (line.size() + part.size() > maxLen) {
          tooLong = true;
          line.clear();
          line.shrink_to_fit();
        } else {
          line.append(part);
        }
      }
      if (nl == std::string_view::npos) break;
      if (!tooLong) fn(line);
      line.clear();
      tooLong = false;
      chunk.remove_prefix(nl + 1);
    }
  }
  // An empty remainder after the final line feed is not a line.
  if (!tooLong && !line.empty()) fn(line);
  return Ok();
}

}  // namespace vw::engine
