import type { ResourceCache } from "./cache.js";
import { Catalog, decodeCatalog } from "./catalog.js";
import { defaultSubtle, matches, sha256Hex, type Subtle } from "./digest.js";
import { MosaicorError, quoted } from "./errors.js";
import { toHex } from "./hex.js";
import { fillCatalogUrl, fillShardUrl, MANIFEST_PATH, treeBase } from "./layout.js";
import { type Manifest, parseManifest } from "./manifest.js";
import { shardKey } from "./namespace.js";
import { QmaArchive, QmaError } from "./qma.js";
import { emptyStats, fetchBytes, type FetchFn, type TransferStats } from "./transport.js";

/** Options of {@link openTree}. */
export interface OpenTreeOptions {
  /** The fetch to use; default `globalThis.fetch`. */
  fetch?: FetchFn;
  /** Where verified resources are kept between sessions, e.g. {@link openIndexedDbCache}. */
  cache?: ResourceCache;
  /** WebCrypto's SubtleCrypto; default `globalThis.crypto.subtle`. */
  subtle?: Subtle;
  /**
   * The key a signed tree must be signed with. Schemas 1 and 2 carry no
   * signature, so a tree of either is refused when a key is given: a client
   * that expects signed trees is never quietly served an unsigned one.
   */
  rootKey?: Uint8Array | string;
  /** How many requests {@link Tree.getMany} keeps in flight; default 8. */
  concurrency?: number;
}

/** A resource's address: its namespace label and 32-bit file id. */
export type ResourceKey = { namespace: string; fileId: number } | readonly [string, number];

/** Where a resource's bytes lie and what they must be. */
export interface ResourceRef {
  namespace: string;
  fileId: number;
  /** Absolute URL of its shard. */
  url: string;
  size: number;
  /** Hex digits its SHA-256 must begin with: 64 in schema 1, 32 in schema 2. */
  digest: string;
}

/** Progress of {@link Tree.getMany}, after each resource. */
export interface Progress {
  done: number;
  total: number;
  stats: Readonly<TransferStats>;
}

export interface GetManyOptions {
  onProgress?: (progress: Progress) => void;
  concurrency?: number;
}

// Cache entries per IndexedDB transaction in getMany.
const CACHE_BATCH = 512;

/** Opens the tree whose manifest.json lies at `url` + "manifest.json". */
export async function openTree(url: string | URL, options: OpenTreeOptions = {}): Promise<Tree> {
  const fetchFn = options.fetch ?? ((input, init) => globalThis.fetch(input, init));
  const base = treeBase(String(url).replace(/manifest\.json$/, ""));
  const stats = emptyStats();
  const manifestUrl = new URL(MANIFEST_PATH, base).href;
  const text = new TextDecoder().decode(await fetchBytes(fetchFn, manifestUrl, stats));
  let manifest: Manifest;
  try {
    manifest = parseManifest(text);
  } catch (e) {
    throw e instanceof MosaicorError ? e.within(`manifest ${quoted(manifestUrl)}`, manifestUrl) : e;
  }
  if (options.rootKey !== undefined) {
    throw new MosaicorError(
      "integrity",
      `manifest ${quoted(manifestUrl)}: a root key was given, but this schema ${manifest.version} tree is not signed`,
      manifestUrl,
    );
  }
  return new Tree(base, manifest, fetchFn, options, stats);
}

/**
 * A published tree: its manifest, its boot pack and its resources, every one
 * verified before it is returned. Requests for the same digest share one
 * fetch; catalogs are fetched once per namespace.
 */
export class Tree {
  readonly url: string;
  readonly manifest: Manifest;
  /** Requests, bytes, cache hits and shared requests so far. */
  readonly stats: TransferStats;
  private readonly base: URL;
  private readonly fetchFn: FetchFn;
  private readonly cache: ResourceCache | undefined;
  private readonly subtle: Subtle;
  private readonly concurrency: number;
  private readonly catalogs = new Map<string, Promise<Catalog>>();
  private readonly inFlight = new Map<string, Promise<Uint8Array>>();
  private boot: Promise<QmaArchive> | undefined;
  private v1Namespaces: string[] | undefined;

  /** @internal Made by {@link openTree}. */
  constructor(base: URL, manifest: Manifest, fetchFn: FetchFn, options: OpenTreeOptions, stats: TransferStats) {
    this.base = base;
    this.url = base.href;
    this.manifest = manifest;
    this.fetchFn = fetchFn;
    this.cache = options.cache;
    this.subtle = options.subtle ?? defaultSubtle();
    this.concurrency = Math.max(1, options.concurrency ?? 8);
    this.stats = stats;
  }

  get version(): 1 | 2 {
    return this.manifest.version;
  }

  /** The namespaces with resources, in ascending byte order. */
  get namespaces(): readonly string[] {
    if (this.manifest.version === 2) return this.manifest.namespaces;
    if (!this.v1Namespaces) {
      const labels = new Set<string>();
      for (const key of this.manifest.shards.keys()) labels.add(key.slice(0, key.lastIndexOf(":")));
      this.v1Namespaces = [...labels].sort(compareUtf8);
    }
    return this.v1Namespaces;
  }

  /** A path of the tree as an absolute URL; refused when it leads out of the tree. */
  resolve(path: string): string {
    const url = new URL(path, this.base).href;
    if (!url.startsWith(this.url)) {
      throw new MosaicorError("malformed", `${quoted(path)} leads outside the tree ${quoted(this.url)}`);
    }
    return url;
  }

  /** The boot pack, fetched once and checked against the manifest's size and SHA-256. */
  bootPack(): Promise<QmaArchive> {
    this.boot ??= this.fetchBootPack();
    this.boot.catch(() => (this.boot = undefined));
    return this.boot;
  }

  private async fetchBootPack(): Promise<QmaArchive> {
    const ref = this.manifest.bootPack;
    const url = this.resolve(ref.url);
    const bytes = await fetchBytes(this.fetchFn, url, this.stats, ref.size);
    const where = `boot pack ${quoted(url)}`;
    if (bytes.length !== ref.size) {
      throw new MosaicorError("integrity", `${where} holds ${bytes.length} bytes, but the manifest gives ${ref.size}`, url);
    }
    const digest = await sha256Hex(this.subtle, bytes);
    if (digest !== ref.sha256) {
      throw new MosaicorError("integrity", `${where}: its SHA-256 is ${digest}, but the manifest gives ${ref.sha256}`, url);
    }
    try {
      return QmaArchive.open(bytes);
    } catch (e) {
      throw new MosaicorError("malformed", `${where}: ${(e as Error).message}`, url);
    }
  }

  /** Schema 2: a namespace's catalog, fetched on first use. */
  catalog(namespace: string): Promise<Catalog> {
    let pending = this.catalogs.get(namespace);
    if (!pending) {
      pending = this.fetchCatalog(namespace);
      this.catalogs.set(namespace, pending);
      pending.catch(() => this.catalogs.delete(namespace));
    }
    return pending;
  }

  private async fetchCatalog(namespace: string): Promise<Catalog> {
    const m = this.manifest;
    if (m.version !== 2) throw new MosaicorError("not-found", "a schema 1 manifest has no namespace catalogs");
    if (!m.namespaces.includes(namespace)) {
      throw new MosaicorError("not-found", `namespace ${quoted(namespace)} is not in the manifest`);
    }
    if (m.catalogUrlTemplate === null) {
      throw new MosaicorError("not-found", "the manifest gives no catalog_url_template");
    }
    const url = this.resolve(fillCatalogUrl(m.catalogUrlTemplate, namespace));
    const bytes = await fetchBytes(this.fetchFn, url, this.stats);
    try {
      return decodeCatalog(bytes);
    } catch (e) {
      throw e instanceof MosaicorError ? e.within(`catalog ${quoted(url)}`, url) : e;
    }
  }

  /** Where a resource's shard lies and what it must hold. */
  async locate(namespace: string, fileId: number): Promise<ResourceRef> {
    const key = shardKey(namespace, fileId);
    const m = this.manifest;
    if (m.version === 1) {
      const entry = m.shards.get(key);
      if (!entry) throw new MosaicorError("not-found", `${quoted(key)} is not in the manifest`);
      return { namespace, fileId, url: this.resolve(entry.url), size: entry.size, digest: entry.sha256 };
    }
    const catalog = await this.catalog(namespace);
    const at = catalog.indexOf(fileId);
    if (at < 0) throw new MosaicorError("not-found", `${quoted(key)} is not in the namespace's catalog`);
    const digest = catalog.digests.subarray(at * 16, at * 16 + 16);
    return {
      namespace,
      fileId,
      url: this.resolve(fillShardUrl(m.shardUrlTemplate, digest)),
      size: catalog.sizes[at]!,
      digest: toHex(digest),
    };
  }

  /** A resource's bytes, verified. */
  async get(namespace: string, fileId: number): Promise<Uint8Array> {
    const [bytes] = await this.getMany([[namespace, fileId]]);
    return bytes!;
  }

  /**
   * Many resources, verified, in the order of `keys`. Catalogs are fetched
   * first, then the boot pack (when already loaded) and the cache are asked
   * in batches, then the rest is fetched with at most `concurrency` requests
   * in flight, each digest once. Rejects with the first failure.
   */
  async getMany(keys: readonly ResourceKey[], options: GetManyOptions = {}): Promise<Uint8Array[]> {
    const refs = await Promise.all(keys.map((k) => ("namespace" in k ? this.locate(k.namespace, k.fileId) : this.locate(k[0], k[1]))));
    const results: Uint8Array[] = new Array(refs.length);
    // One fetch per digest; every key that shares it gets its own copy.
    const byDigest = new Map<string, number[]>();
    refs.forEach((ref, i) => {
      const group = byDigest.get(ref.digest);
      if (group) group.push(i);
      else byDigest.set(ref.digest, [i]);
    });
    let done = 0;
    const settle = (indexes: number[], bytes: Uint8Array) => {
      indexes.forEach((i, n) => (results[i] = n === 0 ? bytes : bytes.slice()));
      done += indexes.length;
      options.onProgress?.({ done, total: refs.length, stats: this.stats });
    };

    let pending = [...byDigest.values()];
    pending = await this.fromBootPack(refs, pending, settle);
    pending = await this.fromCache(refs, pending, settle);

    const toCache: Array<[string, Uint8Array]> = [];
    const flush = async (all: boolean) => {
      while (this.cache && (toCache.length >= CACHE_BATCH || (all && toCache.length > 0))) {
        await this.cache.putMany(toCache.splice(0, CACHE_BATCH));
      }
    };
    let next = 0;
    const worker = async () => {
      while (next < pending.length) {
        const indexes = pending[next++]!;
        const ref = refs[indexes[0]!]!;
        const shared = this.inFlight.get(ref.digest);
        if (shared) {
          this.stats.shared++;
          settle(indexes, (await shared).slice());
          continue;
        }
        const fetching = this.fetchVerified(ref);
        this.inFlight.set(ref.digest, fetching);
        try {
          const bytes = await fetching;
          if (this.cache) toCache.push([cacheKey(ref), bytes]);
          settle(indexes, bytes);
        } finally {
          this.inFlight.delete(ref.digest);
        }
        await flush(false);
      }
    };
    const workers = Math.min(pending.length, Math.max(1, options.concurrency ?? this.concurrency));
    await Promise.all(Array.from({ length: workers }, worker));
    await flush(true);
    return results;
  }

  private async fromBootPack(refs: ResourceRef[], pending: number[][], settle: (i: number[], b: Uint8Array) => void) {
    if (!this.boot) return pending;
    let archive: QmaArchive;
    try {
      archive = await this.boot;
    } catch {
      return pending;
    }
    const rest: number[][] = [];
    for (const indexes of pending) {
      const ref = refs[indexes[0]!]!;
      let bytes: Uint8Array | undefined;
      try {
        bytes = archive.get(ref.namespace, ref.fileId);
      } catch (e) {
        if (!(e instanceof QmaError)) throw e;
      }
      if (bytes && (await this.verifies(bytes, ref))) {
        this.stats.bootHits++;
        settle(indexes, bytes);
      } else {
        rest.push(indexes);
      }
    }
    return rest;
  }

  private async fromCache(refs: ResourceRef[], pending: number[][], settle: (i: number[], b: Uint8Array) => void) {
    if (!this.cache || pending.length === 0) return pending;
    const rest: number[][] = [];
    for (let start = 0; start < pending.length; start += CACHE_BATCH) {
      const batch = pending.slice(start, start + CACHE_BATCH);
      const found = await this.cache.getMany(batch.map((indexes) => cacheKey(refs[indexes[0]!]!)));
      for (let i = 0; i < batch.length; i++) {
        const bytes = found[i];
        // What the cache holds is checked like anything else before use.
        if (bytes && (await this.verifies(bytes, refs[batch[i]![0]!]!))) {
          this.stats.cacheHits++;
          settle(batch[i]!, bytes);
        } else {
          rest.push(batch[i]!);
        }
      }
    }
    return rest;
  }

  private verifies(bytes: Uint8Array, ref: ResourceRef): Promise<boolean> {
    return matches(this.subtle, bytes, ref.size, ref.digest);
  }

  private async fetchVerified(ref: ResourceRef): Promise<Uint8Array> {
    const bytes = await fetchBytes(this.fetchFn, ref.url, this.stats, ref.size);
    const key = quoted(shardKey(ref.namespace, ref.fileId));
    if (bytes.length !== ref.size) {
      throw new MosaicorError("integrity", `${quoted(ref.url)} holds ${bytes.length} bytes, but ${key} has ${ref.size}`, ref.url);
    }
    if (!(await matches(this.subtle, bytes, ref.size, ref.digest))) {
      throw new MosaicorError("integrity", `${quoted(ref.url)} does not hold the bytes of ${key}`, ref.url);
    }
    return bytes;
  }
}

// Both schemas share cache entries: the key is the 16-byte prefix that
// schema 2 names shards by.
function cacheKey(ref: ResourceRef): string {
  return ref.digest.slice(0, 32);
}

const utf8 = new TextEncoder();
function compareUtf8(a: string, b: string): number {
  const x = utf8.encode(a);
  const y = utf8.encode(b);
  for (let i = 0; i < Math.min(x.length, y.length); i++) if (x[i] !== y[i]) return x[i]! - y[i]!;
  return x.length - y.length;
}
