#ifndef MOSAICOR_DAT_ASSET_BUNDLE_H_
#define MOSAICOR_DAT_ASSET_BUNDLE_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "dat/resource.h"
#include "dat/utils/byte_arena.h"

namespace mosaicor {

// The bytes of one bundle entry, in memory the bundle owns: valid for as long
// as the bundle (or the entries it was built into) lives.
class ResourceBytes {
 public:
  ResourceBytes() = default;
  explicit ResourceBytes(std::span<const uint8_t> bytes)
      : data_(bytes.data()), size_(bytes.size()) {}

  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const uint8_t* begin() const { return data_; }
  const uint8_t* end() const { return data_ + size_; }
  uint8_t operator[](size_t i) const { return data_[i]; }

  // Also converts implicitly, as any contiguous range does.
  std::span<const uint8_t> span() const { return {data_, size_}; }

  friend bool operator==(const ResourceBytes& a, std::span<const uint8_t> b);
  friend bool operator==(const ResourceBytes& a, const ResourceBytes& b) { return a == b.span(); }
  friend bool operator==(const ResourceBytes& a, const Bytes& b) {
    return a == std::span<const uint8_t>(b);
  }

 private:
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

// Every resource of a bundle in key order (label bytes, then file id), each
// key once, with the memory that holds their bytes. Iterating yields
// (key, bytes) pairs; lookups are binary searches.
class BundleEntries {
 public:
  using value_type = std::pair<ResourceKey, ResourceBytes>;
  using const_iterator = std::vector<value_type>::const_iterator;
  using iterator = const_iterator;

  BundleEntries() = default;
  BundleEntries(BundleEntries&&) noexcept = default;
  BundleEntries& operator=(BundleEntries&&) noexcept = default;

  size_t size() const { return sorted_.size(); }
  bool empty() const { return sorted_.empty(); }
  const_iterator begin() const { return sorted_.begin(); }
  const_iterator end() const { return sorted_.end(); }

  const_iterator find(const ResourceKey& key) const;
  bool contains(const ResourceKey& key) const { return find(key) != end(); }
  // The entry's bytes; throws std::out_of_range for a missing key.
  const ResourceBytes& at(const ResourceKey& key) const;

  // Copies `bytes` in, replacing the bytes of an entry with the same key.
  // Costs a shift of the later entries: for building small bundles by hand.
  void insert_or_assign(const ResourceKey& key, std::span<const uint8_t> bytes);

  // Lays `upper` over these entries: its bytes replace those of the same
  // key, every other entry of both stays. Takes over `upper`'s memory.
  void overlay(BundleEntries&& upper);

 private:
  friend class BundleEntriesBuilder;

  std::vector<value_type> sorted_;
  ByteArena memory_;
};

// Builds entries from inputs read in any order: each resource is written
// straight into its final place (`allocate`, fill, `add`), and the entries are
// put in key order once, at the end.
class BundleEntriesBuilder {
 public:
  // Room for `count` more resources of `bytes` bytes in all, the bytes in
  // one stretch of memory.
  void reserve(size_t count, uint64_t bytes) {
    added_.reserve(added_.size() + count);
    memory_.reserve(bytes);
  }
  // Memory for one resource's `size` bytes, to fill before `add`.
  std::span<uint8_t> allocate(size_t size) { return memory_.allocate(size); }
  // Keeps only the first `used` bytes of the latest allocation.
  void shrink_last(size_t used) { memory_.shrink_last(used); }
  // Takes over a buffer filled elsewhere instead; gives its bytes.
  std::span<const uint8_t> keep(Bytes&& bytes) { return memory_.keep(std::move(bytes)); }
  // Records `bytes` (memory from `allocate`) under `key`. A key added again
  // later replaces the earlier bytes.
  void add(const ResourceKey& key, std::span<const uint8_t> bytes) {
    added_.emplace_back(key, ResourceBytes(bytes));
  }
  size_t added() const { return added_.size(); }
  // Takes over everything `later` holds, as if added after this builder's
  // own entries.
  void append(BundleEntriesBuilder&& later) {
    added_.insert(added_.end(), later.added_.begin(), later.added_.end());
    later.added_ = {};
    memory_.adopt(std::move(later.memory_));
  }

  BundleEntries finish() &&;

 private:
  std::vector<BundleEntries::value_type> added_;
  ByteArena memory_;
};

// Every input resource of one run, in key order, plus the iteration numbers
// of the retail DAT files that were read (0 for one that was not).
struct AssetBundle {
  BundleEntries entries;
  uint32_t portal_dat_iteration = 0;
  uint32_t cell_dat_iteration = 0;
  uint32_t local_dat_iteration = 0;
};

// Serves a bundle's entries by key; lives no longer than the bundle.
class BundleSource : public ResourceSource {
 public:
  explicit BundleSource(const BundleEntries& entries) : entries_(entries) {}

  // A copy of the entry's bytes, or Other "BundleSource: missing <label>:0x<ID>".
  DatResult<Bytes> get_file_by_key(const ResourceKey& key) override;

 private:
  const BundleEntries& entries_;
};

}  // namespace mosaicor

#endif  // MOSAICOR_DAT_ASSET_BUNDLE_H_
