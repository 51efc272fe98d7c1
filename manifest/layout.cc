/*
 * Builds the relative, '/'-separated paths of each schema's files in an output directory from hex
 * digests, labels and file ids, and checks the shape of names read back. The builders only join
 * the directory constants with names. is_hex_digits is the shared digit test. is_tree_path and
 * is_digest_named apply it, and their own rules, to paths found in a manifest or a listing.
 */
#include "manifest/layout.h"

#include <algorithm>

#include <fmt/format.h>

#include "manifest/digest.h"
#include "manifest/shard_key.h"

namespace mosaicor::layout {

std::string shard_path_v1(std::string_view sha256_hex) {
  return fmt::format("{}/{}.bin", kShardsDir, sha256_hex);
}

// substr clamps its count, so a digest shorter than two characters gives itself and an empty one
// gives an empty prefix.
std::string shard_prefix(std::string_view digest_hex) {
  return std::string(digest_hex.substr(0, 2));
}

std::string shard_file_name(std::string_view digest_hex) {
  return fmt::format("{}.bin", digest_hex);
}

// For a digest beginning "3f" the path is shards/3f/3f….bin: the directory repeats the digest's
// first two digits, which is_digest_named checks when reading back.
std::string shard_path_v2(std::string_view digest_hex) {
  return fmt::format("{}/{}/{}.bin", kShardsDir, digest_hex.substr(0, 2), digest_hex);
}

std::string shard_path_v2(const DigestPrefix& digest) {
  // The 16 bytes go through hex_encode_16 and then the text overload, so both overloads share one
  // spelling of the path.
  return shard_path_v2(hex_encode_16(digest));
}

std::string link_dir(std::string_view label) {
  return fmt::format("{}/{}", kShardsDir, namespace_slug(label));
}

// Eight upper-case, zero-padded digits: file id 255 gives 0x000000FF.bin, the case that
// is_hex_digits accepts with HexCase::kUpper.
std::string link_name(uint32_t file_id) { return fmt::format("0x{:08X}.bin", file_id); }

std::string link_path(std::string_view label, uint32_t file_id) {
  return fmt::format("{}/{}", link_dir(label), link_name(file_id));
}

// The target is relative to the link's own directory shards/{slug}, so ../3f/3f….bin resolves to
// shards/3f/3f….bin, the schema 2 shard path.
std::string link_target(std::string_view digest_hex) {
  return fmt::format("../{}/{}.bin", digest_hex.substr(0, 2), digest_hex);
}

std::string catalog_name(std::string_view label) {
  return fmt::format("{}.bin", namespace_slug(label));
}

std::string catalog_path(std::string_view label) {
  return fmt::format("{}/{}", kCatalogDir, catalog_name(label));
}

std::string pack_path(std::string_view digest_hex) {
  return fmt::format("{}/{}.pack", kPacksDir, digest_hex);
}

std::string boot_path_v3(std::string_view digest_hex) {
  return fmt::format("{}/{}.qma", kBootDir, digest_hex);
}

// Slug and digest are joined by '.', the character is_digest_named expects 33 characters from the
// end of the name.
std::string catalog_path_v3(std::string_view label, std::string_view digest_hex) {
  return fmt::format("{}/{}.{}.bin", kCatalogDir, namespace_slug(label), digest_hex);
}

std::string index_head_path(std::string_view digest_hex) {
  return fmt::format("{}/index.{}.bin", kCatalogDir, digest_hex);
}

std::string index_delta_path(std::string_view digest_hex) {
  return fmt::format("{}/index-delta.{}.bin", kCatalogDir, digest_hex);
}

// The letters allowed run from high to high + 5, so a–f or A–F; a mixed "aF" fails in either case.
// The length must equal digits, so an empty text passes only when digits is 0.
bool is_hex_digits(std::string_view text, size_t digits, HexCase hex_case) {
  const char high = hex_case == HexCase::kLower ? 'a' : 'A';
  return text.size() == digits && std::ranges::all_of(text, [high](char c) {
           return (c >= '0' && c <= '9') || (c >= high && c <= high + 5);
         });
}

bool is_tree_path(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  const bool unsafe_character = std::ranges::any_of(path, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F || c == '\\';
  });
  if (unsafe_character) return false;
  // Splitting at each '/' and running one past the end makes a trailing or doubled slash yield an
  // empty part, so "a/" and "a//b" are refused like "." and "..".
  for (size_t start = 0; start <= path.size();) {
    const size_t end = std::min(path.find('/', start), path.size());
    const std::string_view part = path.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

bool is_digest_named(std::string_view path) {
  // The name between "{dir}/" and `suffix`, or "".
  const auto named = [&path](std::string_view dir, std::string_view suffix) {
    // prefix counts the directory and its '/'. Requiring the path to be longer than prefix plus
    // suffix keeps the name non-empty, and the '/' test keeps "shardsX/…" from matching "shards".
    const size_t prefix = dir.size() + 1;
    if (path.size() <= prefix + suffix.size() || !path.starts_with(dir) || path[dir.size()] != '/' ||
        !path.ends_with(suffix)) {
      return std::string_view();
    }
    return path.substr(prefix, path.size() - prefix - suffix.size());
  };
  if (const std::string_view shard = named(kShardsDir, ".bin"); !shard.empty()) {
    // 64 digits is the schema 1 name. Otherwise only {p}/{32 hex} passes: 35 characters, where p
    // equals the first two digits after the slash.
    if (shard.size() == 64) return is_hex_digits(shard, 64);
    return shard.size() == 35 && shard[2] == '/' && is_hex_digits(shard.substr(3), 32) &&
           shard.substr(0, 2) == shard.substr(3, 2);
  }
  if (is_hex_digits(named(kPacksDir, ".pack"), 32)) return true;
  if (is_hex_digits(named(kBootDir, ".qma"), 32)) return true;
  // A catalog needs a non-empty slug, a '.', 32 hex digits before .bin and no further directory.
  // index.{h}.bin and index-delta.{h}.bin pass the same test.
  const std::string_view catalog = named(kCatalogDir, ".bin");
  return catalog.size() > 33 && catalog[catalog.size() - 33] == '.' &&
         catalog.find('/') == std::string_view::npos &&
         is_hex_digits(catalog.substr(catalog.size() - 32), 32);
}

}  // namespace mosaicor::layout
