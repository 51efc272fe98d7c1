#ifndef MOSAICOR_DAT_RESOURCE_H_
#define MOSAICOR_DAT_RESOURCE_H_

#include <array>
#include <compare>
#include <cstdint>
#include <cstring>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "dat/dat_error.h"

namespace mosaicor {

using Bytes = std::vector<uint8_t>;

// A validated namespace label held in its 32-byte stored form: the label's
// UTF-8 bytes, then zero bytes up to 32. A plain value with no heap storage.
class ResourceNamespace {
 public:
  static constexpr size_t kSize = 32;

  // Builds a namespace from a caller's label.
  static DatResult<ResourceNamespace> create(std::string_view label);
  // Validates a stored form read from a file.
  static DatResult<ResourceNamespace> from_bytes(std::span<const uint8_t, kSize> bytes);

  // The label: the bytes before the first zero byte, or all 32.
  std::string_view as_str() const;
  const std::array<uint8_t, kSize>& bytes() const { return bytes_; }

  // Byte order of the stored form; since labels hold no zero byte this is the
  // label's byte order with a prefix first.
  auto operator<=>(const ResourceNamespace& other) const {
    return std::memcmp(bytes_.data(), other.bytes_.data(), kSize) <=> 0;
  }
  bool operator==(const ResourceNamespace& other) const = default;

 private:
  ResourceNamespace() = default;
  std::array<uint8_t, kSize> bytes_{};
};

// One resource's address: namespace label and file id, ordered by label bytes
// then file id.
struct ResourceKey {
  ResourceNamespace ns;
  uint32_t file_id;

  std::string_view label() const { return ns.as_str(); }

  auto operator<=>(const ResourceKey& other) const {
    if (auto c = ns <=> other.ns; c != 0) return c;
    return file_id <=> other.file_id;
  }
  bool operator==(const ResourceKey& other) const = default;
};

struct ResourceKeyHash {
  size_t operator()(const ResourceKey& key) const;
};

// The fixed labels of the three retail DAT files.
inline constexpr std::string_view kPortalLabel = "eor/portal";
inline constexpr std::string_view kCellLabel = "eor/cell";
inline constexpr std::string_view kLocalLabel = "eor/local";

// A namespace for a label known to be valid (the fixed labels above).
ResourceNamespace known_namespace(std::string_view label);

// Anything that serves resource bytes by key.
class ResourceSource {
 public:
  virtual ~ResourceSource() = default;
  // A new buffer owned by the caller, or the reason there is none.
  virtual DatResult<Bytes> get_file_by_key(const ResourceKey& key) = 0;
};

}  // namespace mosaicor

#endif  // MOSAICOR_DAT_RESOURCE_H_
