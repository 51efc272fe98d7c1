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

namespace mosaicor {

// A manifest.json of either schema, told apart by its `version` member.
using PublishedManifest = std::variant<ManifestV1, ManifestV2>;

// Parses the text of a manifest.json. The error names the first member that
// is missing or of the wrong type by its dotted path (for example "field
// 'boot_pack.size' must be an unsigned integer, found a string"); a version
// other than 1 or 2 is refused. Members a schema does not define are
// ignored. Schema 1 `shards` keep the document's order.
ClientResult<PublishedManifest> parse_manifest(std::string_view json);

// Fetches and parses the tree's manifest.json; the error names its location.
ClientResult<PublishedManifest> fetch_manifest(Transport& transport);

// 1 or 2.
uint32_t manifest_version(const PublishedManifest& manifest);

}  // namespace mosaicor

#endif  // MOSAICOR_CLIENT_MANIFEST_READER_H_
