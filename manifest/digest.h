#ifndef MOSAICOR_MANIFEST_DIGEST_H_
#define MOSAICOR_MANIFEST_DIGEST_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace mosaicor {

using Sha256Digest = std::array<uint8_t, 32>;

// The first 16 bytes of a SHA-256: what names a schema 2 shard on disk.
using DigestPrefix = std::array<uint8_t, 16>;

// The prefix of `digest` (its first 16 bytes).
DigestPrefix digest_prefix(std::span<const uint8_t, 16> digest);

// SHA-256 of data that arrives in pieces.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;

  void update(std::span<const uint8_t> bytes);
  void update(std::string_view text);
  // The digest of everything given; the stream is done with.
  Sha256Digest finish();

 private:
  void* context_;
};

// Hashes a digest (or a digest prefix) for unordered containers: its bytes
// are already uniform, so the first eight serve.
struct DigestPrefixHash {
  template <size_t N>
  size_t operator()(const std::array<uint8_t, N>& digest) const {
    static_assert(N >= sizeof(size_t));
    size_t hash;
    std::memcpy(&hash, digest.data(), sizeof(hash));
    return hash;
  }
};

// SHA-256 (FIPS 180-4) of `bytes`. Single-threaded use only: one digest
// context is kept for the process and reused by every call.
Sha256Digest sha256(std::span<const uint8_t> bytes);

// The SHA-256 of `bytes` as 64 lower-case hex digits.
std::string sha256_hex(std::span<const uint8_t> bytes);

// Two lower-case hex digits per byte, high nibble first.
std::string hex_lower(std::span<const uint8_t> bytes);

// The 32 lower-case hex digits of a 16-byte digest prefix; the name of a
// schema 2 shard.
std::string hex_encode_16(const DigestPrefix& digest);

// The prefix whose 32 lower-case hex digits begin `hex` (a prefix's own, or
// a whole SHA-256's); nullopt when they are not such digits.
std::optional<DigestPrefix> parse_digest_prefix(std::string_view hex);

}  // namespace mosaicor

#endif  // MOSAICOR_MANIFEST_DIGEST_H_
