#ifndef MOSAICOR_MANIFEST_DIGEST_H_
#define MOSAICOR_MANIFEST_DIGEST_H_

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace mosaicor {

using Sha256Digest = std::array<uint8_t, 32>;

// SHA-256 (FIPS 180-4) of `bytes`. Single-threaded use only: one digest
// context is kept for the process and reused by every call.
Sha256Digest sha256(std::span<const uint8_t> bytes);

// The SHA-256 of `bytes` as 64 lower-case hex digits.
std::string sha256_hex(std::span<const uint8_t> bytes);

// Two lower-case hex digits per byte, high nibble first.
std::string hex_lower(std::span<const uint8_t> bytes);

// The 32 lower-case hex digits of a 16-byte digest prefix; the name of a
// schema 2 shard.
std::string hex_encode_16(std::span<const uint8_t, 16> digest);

}  // namespace mosaicor

#endif  // MOSAICOR_MANIFEST_DIGEST_H_
