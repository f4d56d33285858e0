#include "repo/compress.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstring>

#if __has_include(<libdeflate.h>)
#include <libdeflate.h>
#define VW_HAVE_LIBDEFLATE 1
#endif

namespace vw::repo::compress {

namespace {

Bytef* bp(const char* p) { return reinterpret_cast<Bytef*>(const_cast<char*>(p)); }

// zlib counts in uInt; feed it at most this much at a time.
constexpr size_t kZChunk = size_t{1} << 30;

}  // namespace

bool ZlibDeflateRawBelow(std::string_view in, size_t maxLen, std::string& out) {
  if (maxLen == 0) return false;
  z_stream z{};
  if (deflateInit2(&z, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
  out.resize(maxLen);
  size_t inDone = 0;
  int rc = Z_OK;
  z.next_out = bp(out.data());
  z.avail_out = static_cast<uInt>(std::min(maxLen, kZChunk));
  while (true) {
    if (z.avail_in == 0 && inDone < in.size()) {
      size_t piece = std::min(in.size() - inDone, kZChunk);
      z.next_in = bp(in.data() + inDone);
      z.avail_in = static_cast<uInt>(piece);
      inDone += piece;
    }
    int flush = inDone == in.size() ? Z_FINISH : Z_NO_FLUSH;
    rc = deflate(&z, flush);
    if (rc == Z_STREAM_END) break;
    if (rc != Z_OK && rc != Z_BUF_ERROR) break;
    if (z.avail_out == 0) {
      size_t produced = static_cast<size_t>(z.next_out - bp(out.data()));
      if (produced >= maxLen) break;  // reached the limit: not worth keeping
      z.avail_out = static_cast<uInt>(std::min(maxLen - produced, kZChunk));
    }
  }
  size_t produced = static_cast<size_t>(z.next_out - bp(out.data()));
  deflateEnd(&z);
  if (rc != Z_STREAM_END || produced >= maxLen) return false;
  out.resize(produced);
  return true;
}

#ifdef VW_HAVE_LIBDEFLATE
namespace {
struct Compressor {
  libdeflate_compressor* c = libdeflate_alloc_compressor(1);
  ~Compressor() {
    if (c) libdeflate_free_compressor(c);
  }
};
}  // namespace

bool DeflateRawBelow(std::string_view in, size_t maxLen, std::string& out) {
  if (maxLen == 0) return false;
  // A compressor is not shareable between threads; each worker keeps one.
  thread_local Compressor comp;
  if (!comp.c) return ZlibDeflateRawBelow(in, maxLen, out);
  // libdeflate gives up (returns 0) when the result does not fit, but it
  // needs a little slack at the end of its buffer to finish a stream: ask
  // for a few bytes more and apply the limit to the result.
  constexpr size_t kSlack = 32;
  out.resize(maxLen + kSlack);
  size_t n = libdeflate_deflate_compress(comp.c, in.data(), in.size(), out.data(), out.size());
  if (n == 0 || n >= maxLen) return false;
  out.resize(n);
  return true;
}

const char* DeflateEngine() { return "libdeflate"; }
#else
bool DeflateRawBelow(std::string_view in, size_t maxLen, std::string& out) {
  return ZlibDeflateRawBelow(in, maxLen, out);
}

const char* DeflateEngine() { return "zlib"; }
#endif

namespace {

Result<std::string> zlibInflateRaw(std::string_view in, size_t cap) {
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) return Fail("inflate: out of memory");
  std::string out;
  // Start from a guess and grow: most payloads inflate to a few times their
  // size, and a hostile one must not make us allocate the cap up front.
  out.resize(std::min(cap, std::max<size_t>(in.size() * 4, 4096)));
  size_t produced = 0, inDone = 0;
  int rc = Z_OK;
  bool ok = false;
  while (true) {
    if (z.avail_in == 0 && inDone < in.size()) {
      size_t piece = std::min(in.size() - inDone, kZChunk);
      z.next_in = bp(in.data() + inDone);
      z.avail_in = static_cast<uInt>(piece);
      inDone += piece;
    }
    if (produced == out.size()) {
      if (produced >= cap) {
        ok = true;  // the cap: stop reading, no error
        break;
      }
      out.resize(std::min(cap, out.size() * 2));
    }
    size_t room = std::min(out.size() - produced, kZChunk);
    z.next_out = bp(out.data() + produced);
    z.avail_out = static_cast<uInt>(room);
    rc = inflate(&z, Z_NO_FLUSH);
    produced += room - z.avail_out;
    if (rc == Z_STREAM_END) {
      ok = true;
      break;
    }
    if (rc == Z_BUF_ERROR) {
      // No progress possible: out of input before the end of the stream.
      if (z.avail_in == 0 && inDone == in.size()) break;
      continue;
    }
    if (rc != Z_OK) break;
  }
  inflateEnd(&z);
  if (!ok) return Fail("inflate: damaged data");
  out.resize(produced);
  return out;
}

}  // namespace

#ifdef VW_HAVE_LIBDEFLATE
namespace {
struct Decompressor {
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  ~Decompressor() {
    if (d) libdeflate_free_decompressor(d);
  }
};
}  // namespace

Result<std::string> InflateRaw(std::string_view in, size_t cap) {
  // libdeflate inflates a whole buffer at once, about twice as fast as
  // zlib, but needs room for all of the output: start from a guess and
  // grow. Output that would pass the cap is left to zlib, which stops there.
  thread_local Decompressor dec;
  if (!dec.d) return zlibInflateRaw(in, cap);
  std::string out;
  size_t room = std::min(cap, std::max<size_t>(in.size() * 4, 4096));
  for (;;) {
    out.resize(room);
    size_t got = 0;
    const libdeflate_result rc =
        libdeflate_deflate_decompress(dec.d, in.data(), in.size(), out.data(), out.size(), &got);
    if (rc == LIBDEFLATE_SUCCESS) {
      out.resize(got);
      return out;
    }
    if (rc != LIBDEFLATE_INSUFFICIENT_SPACE) return Fail("inflate: damaged data");
    if (room >= cap) return zlibInflateRaw(in, cap);
    room = std::min(cap, room * 4);
  }
}
#else
Result<std::string> InflateRaw(std::string_view in, size_t cap) { return zlibInflateRaw(in, cap); }
#endif

struct GzipWriter::State {
  z_stream z{};
  bool ok = false;
};

GzipWriter::GzipWriter() : s_(std::make_unique<State>()) {
  // windowBits 15 + 16: a gzip wrapper.
  s_->ok = deflateInit2(&s_->z, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  if (!s_->ok) throw std::bad_alloc();
}

GzipWriter::~GzipWriter() { deflateEnd(&s_->z); }

void GzipWriter::run(std::string_view data, int flush) {
  z_stream& z = s_->z;
  constexpr size_t kOutStep = 256 * 1024;
  size_t done = 0;
  do {
    size_t piece = std::min(data.size() - done, kZChunk);
    z.next_in = bp(data.data() + done);
    z.avail_in = static_cast<uInt>(piece);
    done += piece;
    const int f = done == data.size() ? flush : Z_NO_FLUSH;
    int rc;
    do {
      size_t old = out_.size();
      out_.resize(old + kOutStep);
      z.next_out = bp(out_.data() + old);
      z.avail_out = static_cast<uInt>(kOutStep);
      rc = deflate(&z, f);
      out_.resize(old + (kOutStep - z.avail_out));
      if (rc == Z_STREAM_ERROR) throw std::bad_alloc();
    } while (z.avail_out == 0 || (f == Z_FINISH && rc != Z_STREAM_END));
  } while (done < data.size());
}

void GzipWriter::Write(std::string_view data) {
  if (!data.empty()) run(data, Z_NO_FLUSH);
}

std::string GzipWriter::Finish() {
  run({}, Z_FINISH);
  out_.shrink_to_fit();
  return std::move(out_);
}

struct GunzipBuf::State {
  z_stream z{};
  std::string_view in;
  size_t inDone = 0;
};

GunzipBuf::GunzipBuf(std::string_view gz, uint64_t cap)
    : s_(std::make_unique<State>()), left_(cap) {
  s_->in = gz;
  if (inflateInit2(&s_->z, 15 + 16) != Z_OK) {
    failed_ = true;
    ended_ = true;
  }
  setg(buf_, buf_, buf_);
}

GunzipBuf::~GunzipBuf() { inflateEnd(&s_->z); }

GunzipBuf::int_type GunzipBuf::underflow() {
  if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
  z_stream& z = s_->z;
  while (!ended_ && left_ > 0) {
    if (z.avail_in == 0 && s_->inDone < s_->in.size()) {
      size_t piece = std::min(s_->in.size() - s_->inDone, kZChunk);
      z.next_in = bp(s_->in.data() + s_->inDone);
      z.avail_in = static_cast<uInt>(piece);
      s_->inDone += piece;
    }
    size_t room = std::min<uint64_t>(sizeof buf_, left_);
    z.next_out = reinterpret_cast<Bytef*>(buf_);
    z.avail_out = static_cast<uInt>(room);
    int rc = inflate(&z, Z_NO_FLUSH);
    size_t got = room - z.avail_out;
    left_ -= got;
    if (rc == Z_STREAM_END) {
      ended_ = true;
    } else if (rc == Z_BUF_ERROR) {
      if (z.avail_in == 0 && s_->inDone == s_->in.size()) {
        failed_ = true;  // the stream ends early
        ended_ = true;
      }
    } else if (rc != Z_OK) {
      failed_ = true;
      ended_ = true;
    }
    if (got > 0) {
      setg(buf_, buf_, buf_ + got);
      return traits_type::to_int_type(*gptr());
    }
  }
  return traits_type::eof();
}

}  // namespace vw::repo::compress
