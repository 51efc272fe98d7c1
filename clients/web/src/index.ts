// The web client of mosaicor's published trees. Readers are pure functions
// of bytes; the tree adds the network, verification and the cache.
export { openTree, Tree } from "./tree.js";
export type { GetManyOptions, OpenTreeOptions, Progress, ResourceKey, ResourceRef } from "./tree.js";
export { openTreeInWorker, WorkerTree } from "./worker_client.js";
export type { WorkerTreeOptions } from "./worker_client.js";
export { DEFAULT_FLOOR_BYTES_PER_SECOND, DEFAULT_TIMEOUT_MS } from "./deadline.js";
export type { CallLimits } from "./deadline.js";
export { IndexedDbCache, MemoryCache, openIndexedDbCache } from "./cache.js";
export type { IndexedDbCacheOptions, ResourceCache } from "./cache.js";
export { Catalog, decodeCatalog, MIN_CATALOG_ENTRY_SIZE } from "./catalog.js";
export type { CatalogEntry } from "./catalog.js";
export { CODEC_RAW, CODEC_ZSTD, decodePackedCatalog, MIN_PACKED_ENTRY_SIZE, PackedCatalog } from "./catalog_v2.js";
export type { PackedCatalogEntry } from "./catalog_v2.js";
export { decodePack, decodePackFooter, decodePackIndex, packTailSize, unpackEntry, PACK_FOOTER_SIZE } from "./pack.js";
export type { PackEntry, PackFooter } from "./pack.js";
export { DEFAULT_RANGE_GAP, MAX_MERGED_RANGE, mergeRanges } from "./ranges.js";
export type { MergedRange, StoredSpan } from "./ranges.js";
export { manifestFromJson, parseManifest } from "./manifest.js";
export type {
  BootPackRef,
  Manifest,
  ManifestSource,
  ManifestV1,
  ManifestV2,
  ManifestV3,
  NamespaceListing,
  PublishedFile,
  ShardEntry,
} from "./manifest.js";
export { emptyReleaseState, LocalStorageStateStore, MemoryStateStore } from "./release_state.js";
export type { ReleaseState, ReleaseStateStore } from "./release_state.js";
export { MANIFEST_PAYLOAD_TYPE, pae, ROOT_PAYLOAD_TYPE } from "./signing.js";
export type { SigningSubtle } from "./signing.js";
export { decodeTexture, readTexture, TEXTURE_FORMATS, textureFormatName } from "./texture.js";
export type { DecodedTexture, TextureHeader } from "./texture.js";
export { QMA_FLAG_COMPRESSED, QMA_FLAG_SKIP_ENUMERATION, QmaArchive, QmaError } from "./qma.js";
export type { QmaEntry, QmaSpan } from "./qma.js";
export { decompressZstd, MAX_ZSTD_EXPANSION, useZstdModule } from "./zstd.js";
export { matches, sha256Hex } from "./digest.js";
export type { Subtle } from "./digest.js";
export { MosaicorError } from "./errors.js";
export type { ErrorKind } from "./errors.js";
export { fillCatalogUrl, fillShardUrl } from "./layout.js";
export { namespaceSlug, shardKey, NamespaceError } from "./namespace.js";
export { crc32 } from "./crc32.js";
export type { FetchFn, TransferStats } from "./transport.js";
