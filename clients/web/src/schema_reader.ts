import type { ResourceCache } from "./cache.js";
import type { Catalog } from "./catalog.js";
import type { PackedCatalog } from "./catalog_v2.js";
import { MosaicorError, quoted } from "./errors.js";
import type { SigningSubtle } from "./signing.js";
import type { FetchFn, TransferStats } from "./transport.js";

/** Where a resource's bytes lie and what they must be. */
export interface ResourceRef {
  namespace: string;
  fileId: number;
  /** Absolute URL of its shard, or in schema 3 of its pack. */
  url: string;
  size: number;
  /** Hex digits its SHA-256 must begin with: 64 in schema 1, 32 in schemas 2 and 3. */
  digest: string;
  /** Schema 3: where the stored bytes lie in the pack, and how they are stored. */
  packed?: { pack: number; offset: number; storedLength: number; codec: number };
}

/** @internal What a schema's reader reaches the tree through. */
export interface TreeAccess {
  readonly fetchFn: FetchFn;
  readonly stats: TransferStats;
  readonly subtle: SigningSubtle;
  /** Fetches in flight by digest, shared by every call on the tree. */
  readonly inFlight: Map<string, Promise<Uint8Array>>;
  /** Where verified bytes are kept between sessions, by the 32 hex digits of their digest. */
  readonly cache: ResourceCache | undefined;
  /** A path of the tree as an absolute URL; refused when it leads out of the tree. */
  resolve(path: string): string;
}

/** @internal What one getMany still has to fetch, and what becomes of each resource. */
export interface PendingResources {
  readonly refs: readonly ResourceRef[];
  /** Indexes into `refs`, one group per digest: each group is fetched once. */
  readonly groups: number[][];
  /** Hands the bytes of a group to its callers. */
  settle(indexes: number[], bytes: Uint8Array): void;
  /** Keeps bytes fetched here for the cache. */
  keep(bytes: Uint8Array, ref: ResourceRef): void;
  /** Writes out what is kept, once there is enough for a batch. */
  flush(): Promise<void>;
  readonly concurrency: number;
  readonly rangeGap: number;
  readonly signal: AbortSignal;
}

/**
 * @internal One reader per schema: how that schema lists namespaces, finds
 * their catalogs, locates a resource and fetches what getMany still needs.
 */
export interface SchemaReader {
  /** The namespaces with resources, in ascending byte order. */
  readonly namespaces: readonly string[];
  /** A namespace's catalog, fetched and decoded; the tree shares and keeps it. */
  fetchCatalog(namespace: string, signal: AbortSignal): Promise<Catalog | PackedCatalog>;
  /** Fetches what the schema needs before its namespaces are known (schema 3's index head). */
  prepare?(signal: AbortSignal): Promise<void>;
  /** Where a resource lies; `catalog` gives a namespace's catalog through the tree. */
  locate(
    namespace: string,
    fileId: number,
    catalog: (namespace: string) => Promise<Catalog | PackedCatalog>,
    signal: AbortSignal,
  ): Promise<ResourceRef>;
  /** Fetches and verifies every pending resource. Rejects with the first failure. */
  fetchPending(work: PendingResources): Promise<void>;
}

/** The position of `fileId` in a namespace's catalog; not found when it is not listed. */
export function catalogIndex(catalog: Catalog | PackedCatalog, key: string, fileId: number): number {
  const at = catalog.indexOf(fileId);
  if (at < 0) throw new MosaicorError("not-found", `${quoted(key)} is not in the namespace's catalog`);
  return at;
}

/** The namespace of a manifest that does not list it. */
export function unlisted(namespace: string): MosaicorError {
  return new MosaicorError("not-found", `namespace ${quoted(namespace)} is not in the manifest`);
}
