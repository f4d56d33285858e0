// Compression used by the repository's files: raw DEFLATE (RFC 1951) at
// level 1 for blob payloads, and gzip at level 1 for restore-point files.
// Internal to the repository library; every function is safe to call from
// several threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <streambuf>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vw::repo::compress {

// The most a blob payload inflates to; decoding stops there without an
// error.
constexpr size_t kInflateCap = size_t{64} << 20;

// Deflates in at level 1 into out (replacing its content) only when the
// result is shorter than maxLen bytes; false (out unspecified) otherwise.
// Gives up as soon as the output reaches maxLen.
bool DeflateRawBelow(std::string_view in, size_t maxLen, std::string& out);

// Which DEFLATE implementation DeflateRawBelow uses ("libdeflate"/"zlib").
const char* DeflateEngine();
// zlib's level-1 raw DEFLATE, whatever DeflateRawBelow uses (for benchmarks).
bool ZlibDeflateRawBelow(std::string_view in, size_t maxLen, std::string& out);

// Inflates raw DEFLATE, keeping at most cap bytes of output (more output is
// cut off without an error). Bytes after the end of the stream are ignored.
// Any inflation error, including a stream that ends early, is an error.
Result<std::string> InflateRaw(std::string_view in, size_t cap = kInflateCap);

// Builds a gzip member (level 1) piece by piece, so a large text never has
// to exist uncompressed in one piece.
class GzipWriter {
 public:
  GzipWriter();
  ~GzipWriter();
  GzipWriter(const GzipWriter&) = delete;
  GzipWriter& operator=(const GzipWriter&) = delete;

  void Write(std::string_view data);
  // Ends the member and hands out the compressed bytes.
  std::string Finish();

 private:
  void run(std::string_view data, int flush);
  struct State;
  std::unique_ptr<State> s_;
  std::string out_;
};

// A read-only stream buffer over the decompressed content of gzip data,
// delivering at most `cap` bytes. A bad header or damaged stream ends the
// stream early and sets failed().
class GunzipBuf : public std::streambuf {
 public:
  GunzipBuf(std::string_view gz, uint64_t cap);
  ~GunzipBuf() override;
  GunzipBuf(const GunzipBuf&) = delete;
  GunzipBuf& operator=(const GunzipBuf&) = delete;

  bool failed() const { return failed_; }

 protected:
  int_type underflow() override;

 private:
  struct State;
  std::unique_ptr<State> s_;
  uint64_t left_;
  bool failed_ = false;
  bool ended_ = false;
  char buf_[64 * 1024];
};

}  // namespace vw::repo::compress
