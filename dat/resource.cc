/*
 * Validates namespace labels and stores them as fixed 32-byte zero-padded arrays, and hashes
 * resource keys for unordered containers. create checks a caller's label. from_bytes checks a
 * stored form read from a file, including its padding and UTF-8. known_namespace wraps create for
 * the fixed labels and aborts the process if one is rejected.
 */
#include "dat/resource.h"

#include <cstdlib>

#include <fmt/format.h>

#include "common/utf8.h"

namespace mosaicor {

DatResult<ResourceNamespace> ResourceNamespace::create(std::string_view label) {
  if (label.empty()) {
    return std::unexpected(DatError::invalid_namespace("namespace label cannot be empty"));
  }
  // A label of exactly 32 bytes fits with no terminating zero; as_str bounds strnlen by kSize for
  // that case.
  if (label.size() > kSize) {
    return std::unexpected(DatError::invalid_namespace(
        fmt::format("namespace label '{}' exceeds {} bytes", label, kSize)));
  }
  if (label.find('\0') != std::string_view::npos) {
    return std::unexpected(DatError::invalid_namespace(
        fmt::format("namespace label '{}' contains a NUL byte", label)));
  }
  ResourceNamespace ns;
  // bytes_ starts zero-filled, so copying just the label bytes leaves the required zero padding.
  std::memcpy(ns.bytes_.data(), label.data(), label.size());
  return ns;
}

DatResult<ResourceNamespace> ResourceNamespace::from_bytes(std::span<const uint8_t, kSize> bytes) {
  size_t length = 0;
  while (length < kSize && bytes[length] != 0) ++length;
  // Every byte after the first zero must also be zero, so two namespaces with the same label
  // always compare equal byte for byte.
  for (size_t i = length; i < kSize; ++i) {
    if (bytes[i] != 0) {
      return std::unexpected(DatError::invalid_namespace(
          "namespace bytes must be zero-padded without embedded trailing data"));
    }
  }
  if (length == 0) {
    return std::unexpected(DatError::invalid_namespace("namespace label cannot be empty"));
  }
  const std::string_view label(reinterpret_cast<const char*>(bytes.data()), length);
  if (auto bad = validate_utf8(label)) {
    return std::unexpected(DatError::invalid_namespace(
        fmt::format("namespace bytes are not valid UTF-8: {}", bad->to_string())));
  }
  ResourceNamespace ns;
  std::memcpy(ns.bytes_.data(), bytes.data(), kSize);
  return ns;
}

std::string_view ResourceNamespace::as_str() const {
  const auto* p = reinterpret_cast<const char*>(bytes_.data());
  return std::string_view(p, strnlen(p, kSize));
}

size_t ResourceKeyHash::operator()(const ResourceKey& key) const {
  // FNV-1a over the stored label and the id.
  uint64_t h = 1469598103934665603ull;
  for (uint8_t b : key.ns.bytes()) {
    // Stopping at the first zero hashes only the label bytes. This agrees with ==, because valid
    // forms always have zero padding.
    if (b == 0) break;
    h = (h ^ b) * 1099511628211ull;
  }
  // The id is mixed in one byte at a time, least significant byte first.
  for (int i = 0; i < 4; ++i) h = (h ^ ((key.file_id >> (8 * i)) & 0xFF)) * 1099511628211ull;
  return static_cast<size_t>(h);
}

ResourceNamespace known_namespace(std::string_view label) {
  auto ns = ResourceNamespace::create(label);
  // Only the fixed labels are meant to reach here, so a rejection ends the process rather than
  // returning an error.
  if (!ns) std::abort();
  return *ns;
}

}  // namespace mosaicor
