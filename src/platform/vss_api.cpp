/*
 * Converts identifiers between text and fields, makes new ones, allocates record strings and holds
 * the process-wide system object. Text parsing also builds the interface constants during static
 * initialization, so a malformed one ends the process before main. The system object is created on
 * first request and shared under a mutex until another is installed.
 */
#include "platform/vss_api.h"

#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/vss_linux.h"

namespace vw::platform::vss {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Guid mustParse(const char* text) {
  auto g = Guid::Parse(text);
  if (!g) std::abort();  // a typing error in the constants below
  return *g;
}

}  // namespace

std::string Guid::String() const {
  char buf[40];
  // 38 characters and the terminator make 39, which fits the buffer.
  std::snprintf(buf, sizeof buf, "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", data1, data2, data3, data4[0],
                data4[1], data4[2], data4[3], data4[4], data4[5], data4[6], data4[7]);
  return buf;
}

std::optional<Guid> Guid::Parse(std::string_view text) {
  // Braces count only as a pair: 38 characters with both become 36, and a lone brace fails the
  // length check.
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
  if (text.size() != 36) return std::nullopt;
  uint8_t bytes[16];
  size_t b = 0;
  // The groups have 8, 4, 4, 4 and 12 digits, all even, so a pair never straddles a dash position,
  // i + 1 stays within 35, and exactly 16 bytes are filled.
  for (size_t i = 0; i < text.size();) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    int hi = hexValue(text[i]);
    int lo = hexValue(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    bytes[b++] = static_cast<uint8_t>(hi * 16 + lo);
    i += 2;
  }
  Guid g;
  // The text lists the high byte first, so "665c1d5f" gives 0x665c1d5f whatever the machine's byte
  // order.
  g.data1 = (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) | bytes[3];
  g.data2 = static_cast<uint16_t>((bytes[4] << 8) | bytes[5]);
  g.data3 = static_cast<uint16_t>((bytes[6] << 8) | bytes[7]);
  std::memcpy(g.data4.data(), bytes + 8, 8);
  return g;
}

Guid Guid::Unique() {
  // Shadow-copy and set identifiers need to be told apart, not guessed at:
  // a count, the process and the time make them unique on the computer.
  static std::atomic<uint32_t> count{0};
  Guid g;
  g.data1 = ++count;
  g.data2 = static_cast<uint16_t>(::getpid());
  g.data3 = static_cast<uint16_t>(static_cast<uint32_t>(::getpid()) >> 16);
  const uint64_t ns = static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
  for (int i = 0; i < 8; ++i) g.data4[static_cast<size_t>(i)] = static_cast<uint8_t>(ns >> (8 * (7 - i)));
  return g;
}

const Guid IID_IVssBackupComponents = mustParse("{665c1d5f-c218-414d-a05d-7fef5f9d5c86}");
const Guid IID_IVssAsync = mustParse("{507C37B4-CF5B-4e95-B0AF-14EB9767467E}");
const Guid IID_IVssAdmin = mustParse("{77ED5996-2F63-11d3-8A39-00C04F72D8E3}");
const Guid CLSID_VSSCoordinator = mustParse("{E579AB5F-1CC4-44b4-BED9-DE0991FF0623}");
const Guid kMicrosoftSoftwareProvider = mustParse("{b5946137-7b9f-4925-af80-51abd60b20d5}");

// The view need not be null-terminated, so the terminator is added here. Release the result with
// FreeString, which matches the new[].
char* AllocString(std::string_view s) {
  char* p = new char[s.size() + 1];
  std::memcpy(p, s.data(), s.size());
  p[s.size()] = '\0';
  return p;
}

void FreeString(char* p) { delete[] p; }

namespace {
// Never destroyed: shadow-copy workers may still ask for it while the
// process exits.
struct Installed {
  std::mutex mu;  // guards sys
  std::shared_ptr<VssSystem> sys;
};
Installed& installed() {
  static auto* i = new Installed;
  return *i;
}
}  // namespace

std::shared_ptr<VssSystem> vssSystem() {
  auto& i = installed();
  std::lock_guard<std::mutex> lk(i.mu);
  // Checking and creating under one lock gives simultaneous first callers the same object.
  if (!i.sys) i.sys = NewLinuxVss();
  return i.sys;
}

void SetVssSystem(std::shared_ptr<VssSystem> sys) {
  auto& i = installed();
  std::lock_guard<std::mutex> lk(i.mu);
  i.sys = std::move(sys);
}

}  // namespace vw::platform::vss
