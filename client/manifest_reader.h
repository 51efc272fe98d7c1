#ifndef MOSAICOR_CLIENT_MANIFEST_READER_H_
#define MOSAICOR_CLIENT_MANIFEST_READER_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "client/client_error.h"
#include "client/transport.h"
#include "manifest/manifest_v1.h"
#include "manifest/manifest_v2.h"
#include "manifest/manifest_v3.h"

namespace mosaicor {

// A manifest.json of any schema, told apart by its `version` member: the
// one result every reader of a manifest goes on with.
using PublishedManifest = std::variant<ManifestV1, ManifestV2, ManifestV3>;

// Parses the text of a manifest.json: reads its `version`, then hands the
// document to that schema's reader, and to it alone. The error names the
// first member that is missing or of the wrong type by its dotted path (for
// example "field 'boot_pack.size' must be an unsigned integer, found a
// string"); a version other than 1, 2 or 3 is refused. Members a schema
// does not define are ignored. Schema 1 `shards` keep the document's order;
// schema 3 is read by parse_manifest_v3 (manifest/manifest_v3.h), which
// the bake uses alone. The manifest a signed envelope carries is read as
// schema 3 whatever its version, since the older schemas stay unsigned.
enum class ManifestOrigin { kBare, kSigned };
ClientResult<PublishedManifest> parse_manifest(std::string_view json,
                                               ManifestOrigin origin = ManifestOrigin::kBare);

// Fetches and parses the tree's manifest.json; the error names its location.
ClientResult<PublishedManifest> fetch_manifest(Transport& transport);

// 1, 2 or 3.
uint32_t manifest_version(const PublishedManifest& manifest);

}  // namespace mosaicor

#endif  // MOSAICOR_CLIENT_MANIFEST_READER_H_
