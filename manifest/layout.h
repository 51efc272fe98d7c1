#ifndef MOSAICOR_MANIFEST_LAYOUT_H_
#define MOSAICOR_MANIFEST_LAYOUT_H_

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "manifest/digest.h"

namespace mosaicor::layout {

// Where everything lies in a published output directory, written once for
// the bakes, the client reader, the checker, the publisher and the tests.
// Every path is relative to the output directory (and so to manifest.json)
// and uses '/'.

inline constexpr std::string_view kManifest = "manifest.json";
inline constexpr std::string_view kBootPack = "boot.qma";
inline constexpr std::string_view kShardsDir = "shards";
inline constexpr std::string_view kCatalogDir = "manifest";

// Schema 1: shards/{sha256}.bin, named by the 64 hex digits of the SHA-256.
std::string shard_path_v1(std::string_view sha256_hex);

// Schema 2: shards/{p}/{h}.bin, where h is the 32 hex digits of the 16-byte
// digest and p its first two.
std::string shard_prefix(std::string_view digest_hex);     // "{p}"
std::string shard_file_name(std::string_view digest_hex);  // "{h}.bin"
std::string shard_path_v2(std::string_view digest_hex);
std::string shard_path_v2(const DigestPrefix& digest);

// Schema 2 convention links: shards/{slug}/0x{ID}.bin, holding the relative
// target ../{p}/{h}.bin.
std::string link_dir(std::string_view label);          // "shards/{slug}"
std::string link_name(uint32_t file_id);               // "0x{ID}.bin"
std::string link_path(std::string_view label, uint32_t file_id);
std::string link_target(std::string_view digest_hex);  // "../{p}/{h}.bin"

// Schema 2 catalogs: manifest/{slug}.bin.
std::string catalog_name(std::string_view label);  // "{slug}.bin"
std::string catalog_path(std::string_view label);

// Schema 3: every name but manifest.json carries the 32 hex digits of the
// first 16 bytes of its file's SHA-256, so none is ever rewritten.
inline constexpr std::string_view kPacksDir = "packs";
inline constexpr std::string_view kBootDir = "boot";
// After a re-bake, releases/{release}.json: the manifests of the releases
// it replaced, for a local prune.
inline constexpr std::string_view kReleasesDir = "releases";
std::string pack_path(std::string_view digest_hex);                            // "packs/{h}.pack"
std::string boot_path_v3(std::string_view digest_hex);                         // "boot/{h}.qma"
std::string catalog_path_v3(std::string_view label, std::string_view digest_hex);  // "manifest/{slug}.{h}.bin"
// Catalog version 3: the index head and the delta from the release before.
std::string index_head_path(std::string_view digest_hex);   // "manifest/index.{h}.bin"
std::string index_delta_path(std::string_view digest_hex);  // "manifest/index-delta.{h}.bin"

// The rules every name in the tree answers to, for the writers, the
// readers, the checker and the publisher alike.

// Whether `text` is exactly `digits` hex digits: lower case as digests
// are spelled, upper case as the file ids of convention links are.
enum class HexCase { kLower, kUpper };
bool is_hex_digits(std::string_view text, size_t digits, HexCase hex_case = HexCase::kLower);

// Whether `path` names the same file inside the tree for every reader:
// relative and '/'-separated, without an empty, "." or ".." part, without a
// backslash (which a browser reads as '/') and without a control character
// (which would end a line of an upload or delete list).
bool is_tree_path(std::string_view path);

// Whether `path` has the shape of a file named by its digest, rather than
// of a convention path or a schema 2 catalog: shards/{64 hex}.bin,
// shards/{p}/{32 hex}.bin, packs/{32 hex}.pack, boot/{32 hex}.qma or
// manifest/{slug}.{32 hex}.bin.
bool is_digest_named(std::string_view path);

}  // namespace mosaicor::layout

#endif  // MOSAICOR_MANIFEST_LAYOUT_H_
