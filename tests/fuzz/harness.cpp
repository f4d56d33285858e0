/*
 * Keeps a process-wide count of held heap bytes, fed by the allocator hooks, from which
 * MemoryBound measures its peak. The first bound installs the hooks, and a bound then copies the
 * current count into the shared base and peak, so two bounds must not be alive at once. Scratch
 * paths hang from the one folder that workDir makes, and a failed check, the bound's included,
 * ends in fail.
 */
#include "harness.h"

#include <stdlib.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>

// The sanitizer allocator's hooks; weak so that a build without a sanitizer
// links (and measures nothing).
extern "C" {
int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                              void (*free_hook)(const volatile void*))
    __attribute__((weak));
size_t __sanitizer_get_allocated_size(const volatile void* p) __attribute__((weak));
}

namespace vw::fuzz {

namespace {

// Signed, since frees of blocks allocated before the hooks went in can take it below zero.
std::atomic<int64_t> held{0};
std::atomic<int64_t> peakHeld{0};
std::atomic<int64_t> base{0};

void onMalloc(const volatile void*, size_t n) {
  int64_t now = held.fetch_add(static_cast<int64_t>(n), std::memory_order_relaxed) + n;
  int64_t p = peakHeld.load(std::memory_order_relaxed);
  // A failed exchange reloads p, so the loop ends once another thread has recorded a peak of at
  // least now.
  while (now > p && !peakHeld.compare_exchange_weak(p, now, std::memory_order_relaxed)) {
  }
}

void onFree(const volatile void* ptr) {
  if (ptr == nullptr) return;
  held.fetch_sub(static_cast<int64_t>(__sanitizer_get_allocated_size(ptr)),
                 std::memory_order_relaxed);
}

bool hooksInstalled() {
  static const bool installed = [] {
    if (__sanitizer_install_malloc_and_free_hooks == nullptr ||
        __sanitizer_get_allocated_size == nullptr) {
      return false;
    }
    return __sanitizer_install_malloc_and_free_hooks(onMalloc, onFree) != 0;
  }();
  return installed;
}

std::string makeWorkDir() {
  char tmpl[] = "/tmp/vw-fuzz-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) fail("cannot make a scratch folder");
  std::string dir = tmpl;
  std::filesystem::create_directories(dir + "/data");
  setenv("QMB_DATA", (dir + "/data").c_str(), 1);
  return dir;
}

}  // namespace

const std::string& workDir() {
  static const std::string dir = makeWorkDir();
  static const bool cleanup = [] {
    // Registered after dir is built, so at exit it runs before dir is destroyed and can still use
    // it.
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(workDir(), ec);
    });
    return true;
  }();
  (void)cleanup;
  return dir;
}

std::string freshDir(std::string_view name) {
  std::string dir = workDir() + "/" + std::string(name);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  std::filesystem::create_directories(dir, ec);
  if (ec) fail("cannot make a scratch folder", dir);
  return dir;
}

void writeFile(const std::string& path, std::string_view bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes, so a write that fails only then still shows in the stream state tested next.
  f.close();
  if (!f) fail("cannot write", path);
}

void fail(std::string_view what, std::string_view detail) {
  std::fprintf(stderr, "fuzz check failed: %.*s", static_cast<int>(what.size()), what.data());
  if (!detail.empty()) {
    std::fprintf(stderr, " (%.*s)", static_cast<int>(detail.size()), detail.data());
  }
  std::fprintf(stderr, "\n");
  std::abort();
}

MemoryBound::MemoryBound(size_t limit) : limit_(limit) {
  if (!hooksInstalled()) return;
  int64_t now = held.load();
  base.store(now);
  peakHeld.store(now);
}

MemoryBound::~MemoryBound() noexcept(false) {
  if (!hooksInstalled()) return;
  if (peak() > limit_) {
    fail("memory bound exceeded", std::to_string(peak()) + " bytes held, bound " +
                                      std::to_string(limit_));
  }
}

size_t MemoryBound::peak() const {
  // With 100 bytes held at the start, a rise to 150 and a fall to 120 give 50.
  int64_t p = peakHeld.load() - base.load();
  return p > 0 ? static_cast<size_t>(p) : 0;
}

}  // namespace vw::fuzz
