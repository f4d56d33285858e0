// Blob identifiers held compactly.
//
// On disk and in JSON a blob identifier is 64 lower-case hexadecimal
// characters; in memory it is its 32 raw bytes, so that file lists of
// millions of entries and the used set of a prune do not carry a heap string
// per identifier. Conversion happens only at the edges (file names, point
// JSON, associated data of the blob frame).
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vw::repo {

struct BlobId {
  std::array<uint8_t, 32> bytes{};

  // 64 lower-case hexadecimal characters.
  std::string Hex() const;
  // Writes the 64 characters to out (no terminator).
  void HexTo(char* out) const;
  // Exactly 64 lower-case hexadecimal characters; nullopt otherwise.
  static std::optional<BlobId> FromHex(std::string_view hex);

  friend bool operator==(const BlobId& a, const BlobId& b) { return a.bytes == b.bytes; }
  friend bool operator<(const BlobId& a, const BlobId& b) {
    return std::memcmp(a.bytes.data(), b.bytes.data(), 32) < 0;
  }
};

struct BlobIdHash {
  size_t operator()(const BlobId& id) const {
    // The identifier is a cryptographic digest: any 8 of its bytes are a
    // well-spread hash already.
    uint64_t h;
    std::memcpy(&h, id.bytes.data(), sizeof h);
    return static_cast<size_t>(h);
  }
};

// A set of blob identifiers as one sorted, duplicate-free vector
// (32 bytes per identifier, binary-search look-ups). Build it with Add, then
// Seal once before Contains.
class BlobSet {
 public:
  void Add(const BlobId& id) { ids_.push_back(id); }
  void Reserve(size_t n) { ids_.reserve(n); }
  // Sorts and removes duplicates; Contains and Size need it.
  void Seal() {
    std::sort(ids_.begin(), ids_.end());
    ids_.erase(std::unique(ids_.begin(), ids_.end()), ids_.end());
    ids_.shrink_to_fit();
  }
  // Adds every identifier of another sealed set, keeping this one sealed
  // (this one must be sealed too).
  void Merge(const BlobSet& other) {
    std::vector<BlobId> merged;
    merged.reserve(ids_.size() + other.ids_.size());
    std::set_union(ids_.begin(), ids_.end(), other.ids_.begin(), other.ids_.end(),
                   std::back_inserter(merged));
    ids_ = std::move(merged);
  }
  bool Contains(const BlobId& id) const { return std::binary_search(ids_.begin(), ids_.end(), id); }
  size_t Size() const { return ids_.size(); }
  const std::vector<BlobId>& Ids() const { return ids_; }

 private:
  std::vector<BlobId> ids_;
};

}  // namespace vw::repo
