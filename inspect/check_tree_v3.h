#ifndef MOSAICOR_INSPECT_CHECK_TREE_V3_H_
#define MOSAICOR_INSPECT_CHECK_TREE_V3_H_

#include "client/transport.h"
#include "inspect/check_tree.h"
#include "manifest/manifest_v3.h"

namespace mosaicor {

// Checks a schema 3 tree against its manifest: the boot pack and
// every catalog have the listed size and SHA-256 and decode; every pack has
// its listed size, a sound footer and index, and each of its entries
// decompresses to bytes of its digest and size (with a sample, only the
// sampled entries are fetched, by range, and a pack's whole digest is not
// taken); every catalog entry matches an entry of its pack's index.
void check_tree_v3(Transport& transport, const CheckOptions& options, const ManifestV3& manifest,
                   TreeCheck& report);

}  // namespace mosaicor

#endif  // MOSAICOR_INSPECT_CHECK_TREE_V3_H_
