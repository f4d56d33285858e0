// Shared pieces of the fuzz targets: a scratch folder, the checks every
// target makes, and the memory bound.
//
// A target's LLVMFuzzerTestOneInput hands the bytes to the real reader and
// checks what must always hold: the reader answers a value or one of its
// errors, within the memory bound, and what it accepts and writes back
// reads again to the same value. A broken check aborts with a message, which
// libFuzzer reports as a crash and keeps the input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vw::fuzz {

// A scratch folder for the whole process, made on first use and removed at
// exit; the data folder (QMB_DATA) is its "data" folder.
const std::string& workDir();
// workDir()/name, emptied (made when missing).
std::string freshDir(std::string_view name);
// Writes bytes to path (replacing it); aborts when that fails.
void writeFile(const std::string& path, std::string_view bytes);

// Stops the run with a message naming the broken rule.
[[noreturn]] void fail(std::string_view what, std::string_view detail = {});

// Memory a reader may hold for an input of n bytes: 64 times the input plus
// a fixed 32 MiB.
constexpr size_t boundFor(size_t n) { return 64 * n + (size_t{32} << 20); }

// Counts the heap bytes allocated while it lives (those still held at each
// moment, not those freed again) and fails when their peak passes limit.
// Measured through the sanitizer allocator's hooks; in a build without a
// sanitizer nothing is measured.
class MemoryBound {
 public:
  explicit MemoryBound(size_t limit);
  ~MemoryBound() noexcept(false);
  MemoryBound(const MemoryBound&) = delete;
  MemoryBound& operator=(const MemoryBound&) = delete;

  // The highest number of bytes held so far, above the start.
  size_t peak() const;

 private:
  size_t limit_;
};

}  // namespace vw::fuzz

#define FUZZ_CHECK(cond, ...) \
  do {                        \
    if (!(cond)) ::vw::fuzz::fail(#cond, ##__VA_ARGS__); \
  } while (0)
