import type { ResourceCache } from "./cache.js";
import { Catalog, decodeCatalog } from "./catalog.js";
import { decodePackedCatalog, PackedCatalog } from "./catalog_v2.js";
import { type CallLimits, Deadline, isAbandoned } from "./deadline.js";
import { defaultSubtle, matches, sha256Hex } from "./digest.js";
import { MosaicorError, quoted } from "./errors.js";
import { toHex } from "./hex.js";
import { fillCatalogUrl, fillShardUrl, treeBase } from "./layout.js";
import { type Manifest, manifestFromJson, type ManifestV3 } from "./manifest.js";
import { shardKey } from "./namespace.js";
import { checkEntryClaims, unpackEntry } from "./pack.js";
import { QmaArchive, QmaError } from "./qma.js";
import { forEachLimited } from "./pool.js";
import { DEFAULT_RANGE_GAP, mergeRanges } from "./ranges.js";
import { MemoryStateStore, type ReleaseStateStore } from "./release_state.js";
import { channelManifestPath, looksLikeEnvelope, MAX_ENVELOPE_BYTES, type SigningSubtle, untrusted } from "./signing.js";
import { emptyStats, fetchBytes, fetchRange, type FetchFn, type TransferStats } from "./transport.js";
import { openSignedRelease } from "./trust.js";

/**
 * Options of {@link openTree}. `timeoutMs` and `signal` limit openTree, and
 * are the limits of every read of the tree (each read may pass its own
 * `timeoutMs`, and its own `signal` besides this one).
 */
export interface OpenTreeOptions extends CallLimits {
  /** The fetch to use; default `globalThis.fetch`. */
  fetch?: FetchFn;
  /** Where verified resources are kept between sessions, e.g. {@link openIndexedDbCache}. */
  cache?: ResourceCache;
  /** WebCrypto's SubtleCrypto; default `globalThis.crypto.subtle`. */
  subtle?: SigningSubtle;
  /**
   * The pinned root public key (32 raw bytes, or their standard base64). With
   * one, the manifest must be a signed release that passes every check;
   * an unsigned manifest is refused.
   */
  rootKey?: Uint8Array | string;
  /** The release channel to read; default `default` (the tree's manifest.json). */
  channel?: string;
  /** Where the highest root and release versions seen are kept; default in memory, shared by the page's trees. */
  state?: ReleaseStateStore;
  /** The time the expiry check uses, in milliseconds since 1970; default now. */
  now?: () => number;
  /** How many requests {@link Tree.getMany} keeps in flight; default 8. */
  concurrency?: number;
  /** Schema 3: neighbouring entries at most this many bytes apart share a range request; default 16 KiB. */
  rangeGap?: number;
}

/** A resource's address: its namespace label and 32-bit file id. */
export type ResourceKey = { namespace: string; fileId: number } | readonly [string, number];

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

/** Progress of {@link Tree.getMany}, after each resource. */
export interface Progress {
  done: number;
  total: number;
  stats: Readonly<TransferStats>;
}

export interface GetManyOptions extends CallLimits {
  onProgress?: (progress: Progress) => void;
  concurrency?: number;
  rangeGap?: number;
}

// What every tree of this page has seen, when no state store is given.
const pageState = new MemoryStateStore();

// Cache entries per IndexedDB transaction in getMany.
const CACHE_BATCH = 512;

/**
 * Opens the tree whose manifest.json lies at `url` + "manifest.json" (or,
 * for a channel, at channels/NAME/manifest.json). With a `rootKey` the
 * manifest must be a signed release that passes every check.
 */
export async function openTree(url: string | URL, options: OpenTreeOptions = {}): Promise<Tree> {
  const fetchFn = options.fetch ?? ((input, init) => globalThis.fetch(input, init));
  const base = treeBase(String(url).replace(/manifest\.json$/, ""));
  const stats = emptyStats();
  const subtle = options.subtle ?? defaultSubtle();
  const channel = options.channel ?? "default";
  const manifestUrl = new URL(channelManifestPath(channel), base).href;
  const deadline = new Deadline(`open ${quoted(manifestUrl)}`, options.timeoutMs, [options.signal], manifestUrl);
  return deadline.run((signal) => openIn(base, manifestUrl, channel, fetchFn, subtle, stats, options, signal));
}

async function openIn(
  base: URL,
  manifestUrl: string,
  channel: string,
  fetchFn: FetchFn,
  subtle: SigningSubtle,
  stats: TransferStats,
  options: OpenTreeOptions,
  signal: AbortSignal,
): Promise<Tree> {
  const readJson = async (where: string, what = "root"): Promise<unknown> => {
    const bytes = await fetchBytes(fetchFn, where, stats, MAX_ENVELOPE_BYTES, signal);
    try {
      return JSON.parse(new TextDecoder().decode(bytes));
    } catch (e) {
      throw new MosaicorError("malformed", `${what} ${quoted(where)}: not valid JSON: ${(e as Error).message}`, where);
    }
  };
  const doc = await readJson(manifestUrl, "manifest");
  const parse = (value: unknown, signed: boolean): Manifest => {
    let manifest: Manifest;
    try {
      manifest = manifestFromJson(value);
    } catch (e) {
      throw e instanceof MosaicorError ? e.within(`manifest ${quoted(manifestUrl)}`, manifestUrl) : e;
    }
    if (signed && manifest.version !== 3) {
      throw new MosaicorError("malformed", `manifest ${quoted(manifestUrl)}: a signed release must hold a schema 3 manifest`, manifestUrl);
    }
    return manifest;
  };
  let manifest: Manifest;
  if (looksLikeEnvelope(doc)) {
    manifest = await openSignedRelease({
      doc,
      manifestUrl,
      base,
      channel,
      rootKey: options.rootKey,
      state: options.state ?? pageState,
      subtle,
      now: (options.now ?? Date.now)(),
      readJson,
      parse: (value) => parse(value, true),
    });
  } else if (options.rootKey !== undefined) {
    throw untrusted("manifest is not signed", manifestUrl);
  } else {
    manifest = parse(doc, false);
  }
  return new Tree(base, manifest, fetchFn, { ...options, subtle }, stats);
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
  private readonly subtle: SigningSubtle;
  private readonly concurrency: number;
  private readonly rangeGap: number;
  private readonly limits: CallLimits;
  private readonly catalogs = new Map<string, Promise<Catalog | PackedCatalog>>();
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
    this.rangeGap = options.rangeGap ?? DEFAULT_RANGE_GAP;
    this.limits = { timeoutMs: options.timeoutMs, signal: options.signal };
    this.stats = stats;
  }

  get version(): 1 | 2 | 3 {
    return this.manifest.version;
  }

  /** The namespaces with resources, in ascending byte order. */
  get namespaces(): readonly string[] {
    if (this.manifest.version === 2) return this.manifest.namespaces;
    if (this.manifest.version === 3) return this.manifest.namespaces.map((n) => n.label);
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

  // A call's deadline: its own limits, else the tree's; the tree's signal stops it too.
  private deadline(what: string, limits: CallLimits): Deadline {
    return new Deadline(`${what} of ${quoted(this.url)}`, limits.timeoutMs ?? this.limits.timeoutMs, [limits.signal, this.limits.signal], this.url);
  }

  /** The boot pack, fetched once and checked against the manifest's size and SHA-256. */
  bootPack(limits: CallLimits = {}): Promise<QmaArchive> {
    const deadline = this.deadline("boot pack", limits);
    deadline.allowFor(this.manifest.bootPack.size);
    return deadline.run((signal) => this.sharedBootPack(signal));
  }

  // What another call fetches is shared; if that call gave up, this one fetches it itself.
  private async sharedBootPack(signal: AbortSignal): Promise<QmaArchive> {
    const boot = (this.boot ??= this.fetchBootPack(signal));
    boot.catch(() => this.boot === boot && (this.boot = undefined));
    try {
      return await boot;
    } catch (e) {
      if (isAbandoned(e) && !signal.aborted) return this.sharedBootPack(signal);
      throw e;
    }
  }

  private async fetchBootPack(signal: AbortSignal): Promise<QmaArchive> {
    const ref = this.manifest.bootPack;
    const url = this.resolve(ref.url);
    const bytes = await fetchBytes(this.fetchFn, url, this.stats, ref.size, signal);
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

  /** Schemas 2 and 3: a namespace's catalog (version 1 or 2), fetched on first use. */
  catalog(namespace: string, limits: CallLimits = {}): Promise<Catalog | PackedCatalog> {
    return this.deadline(`catalog ${quoted(namespace)}`, limits).run((signal) => this.sharedCatalog(namespace, signal));
  }

  private async sharedCatalog(namespace: string, signal: AbortSignal): Promise<Catalog | PackedCatalog> {
    let pending = this.catalogs.get(namespace);
    if (!pending) {
      const fetching = this.fetchCatalog(namespace, signal);
      this.catalogs.set(namespace, fetching);
      fetching.catch(() => this.catalogs.get(namespace) === fetching && this.catalogs.delete(namespace));
      pending = fetching;
    }
    try {
      return await pending;
    } catch (e) {
      if (isAbandoned(e) && !signal.aborted) return this.sharedCatalog(namespace, signal);
      throw e;
    }
  }

  private async fetchCatalog(namespace: string, signal: AbortSignal): Promise<Catalog | PackedCatalog> {
    const m = this.manifest;
    if (m.version === 3) return this.fetchPackedCatalog(m, namespace, signal);
    if (m.version !== 2) throw new MosaicorError("not-found", "a schema 1 manifest has no namespace catalogs");
    if (!m.namespaces.includes(namespace)) {
      throw new MosaicorError("not-found", `namespace ${quoted(namespace)} is not in the manifest`);
    }
    if (m.catalogUrlTemplate === null) {
      throw new MosaicorError("not-found", "the manifest gives no catalog_url_template");
    }
    const url = this.resolve(fillCatalogUrl(m.catalogUrlTemplate, namespace));
    const bytes = await fetchBytes(this.fetchFn, url, this.stats, undefined, signal);
    try {
      return decodeCatalog(bytes);
    } catch (e) {
      throw e instanceof MosaicorError ? e.within(`catalog ${quoted(url)}`, url) : e;
    }
  }

  // A schema 3 catalog must be the very file the manifest names (a signed
  // manifest names it, so nothing from another release can stand in).
  private async fetchPackedCatalog(m: ManifestV3, namespace: string, signal: AbortSignal): Promise<PackedCatalog> {
    const listing = m.namespaces.find((n) => n.label === namespace);
    if (!listing) throw new MosaicorError("not-found", `namespace ${quoted(namespace)} is not in the manifest`);
    const file = listing.catalog;
    const url = this.resolve(file.url);
    const bytes = await fetchBytes(this.fetchFn, url, this.stats, file.size, signal);
    const where = `catalog ${quoted(url)}`;
    if (bytes.length !== file.size || (await sha256Hex(this.subtle, bytes)) !== file.sha256) {
      throw new MosaicorError("integrity", `${where}: not the size and SHA-256 the manifest lists`, url);
    }
    let catalog: PackedCatalog;
    try {
      catalog = decodePackedCatalog(bytes);
    } catch (e) {
      throw e instanceof MosaicorError ? e.within(where, url) : e;
    }
    if (catalog.packCount !== m.packs.length) {
      throw new MosaicorError("malformed", `${where}: counts ${catalog.packCount} packs, the manifest lists ${m.packs.length}`, url);
    }
    return catalog;
  }

  /** Where a resource's shard (or pack entry) lies and what it must hold. */
  locate(namespace: string, fileId: number, limits: CallLimits = {}): Promise<ResourceRef> {
    const what = `locate ${quoted(shardKey(namespace, fileId))}`;
    return this.deadline(what, limits).run((signal) => this.locateIn(namespace, fileId, signal));
  }

  private async locateIn(namespace: string, fileId: number, signal: AbortSignal): Promise<ResourceRef> {
    const key = shardKey(namespace, fileId);
    const m = this.manifest;
    if (m.version === 1) {
      const entry = m.shards.get(key);
      if (!entry) throw new MosaicorError("not-found", `${quoted(key)} is not in the manifest`);
      return { namespace, fileId, url: this.resolve(entry.url), size: entry.size, digest: entry.sha256 };
    }
    const catalog = await this.sharedCatalog(namespace, signal);
    const at = catalog.indexOf(fileId);
    if (at < 0) throw new MosaicorError("not-found", `${quoted(key)} is not in the namespace's catalog`);
    const digest = catalog.digests.subarray(at * 16, at * 16 + 16);
    if (m.version === 3) {
      const c = catalog as PackedCatalog;
      const pack = c.packs[at]!;
      try {
        checkEntryClaims(c.sizes[at]!, c.storedLengths[at]!);
      } catch (e) {
        throw new MosaicorError("integrity", `${quoted(key)}: ${(e as Error).message}`, this.resolve(m.packs[pack]!.url));
      }
      return {
        namespace,
        fileId,
        url: this.resolve(m.packs[pack]!.url),
        size: c.sizes[at]!,
        digest: toHex(digest),
        packed: { pack, offset: c.offsets[at]!, storedLength: c.storedLengths[at]!, codec: c.codecs[at]! },
      };
    }
    return {
      namespace,
      fileId,
      url: this.resolve(fillShardUrl(m.shardUrlTemplate, digest)),
      size: catalog.sizes[at]!,
      digest: toHex(digest),
    };
  }

  /** A resource's bytes, verified. */
  async get(namespace: string, fileId: number, limits: CallLimits = {}): Promise<Uint8Array> {
    const [bytes] = await this.getMany([[namespace, fileId]], limits);
    return bytes!;
  }

  /**
   * Many resources, verified, in the order of `keys`. Catalogs are fetched
   * first, then the boot pack (when already loaded) and the cache are asked
   * in batches, then the rest is fetched with at most `concurrency` requests
   * in flight, each digest once. Rejects with the first failure.
   */
  getMany(keys: readonly ResourceKey[], options: GetManyOptions = {}): Promise<Uint8Array[]> {
    const deadline = this.deadline(`getMany of ${keys.length} ${keys.length === 1 ? "resource" : "resources"}`, options);
    return deadline.run((signal) => this.getManyIn(keys, options, signal, deadline));
  }

  private async getManyIn(keys: readonly ResourceKey[], options: GetManyOptions, signal: AbortSignal, deadline: Deadline): Promise<Uint8Array[]> {
    const locate = (namespace: string, fileId: number) => this.locateIn(namespace, fileId, signal);
    const refs = await Promise.all(keys.map((k) => ("namespace" in k ? locate(k.namespace, k.fileId) : locate(k[0], k[1]))));
    deadline.allowFor(refs.reduce((n, ref) => n + ref.size, 0));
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
    if (this.manifest.version === 3) {
      const cached = (bytes: Uint8Array, ref: ResourceRef) => this.cache && toCache.push([cacheKey(ref), bytes]);
      await this.fetchPacked(refs, pending, settle, cached, options, () => flush(false), signal);
      await flush(true);
      return results;
    }
    await forEachLimited(pending, options.concurrency ?? this.concurrency, async (indexes) => {
      const ref = refs[indexes[0]!]!;
      const shared = this.inFlight.get(ref.digest);
      if (shared) {
        try {
          settle(indexes, (await shared).slice());
          this.stats.shared++;
          return;
        } catch (e) {
          // The call that fetched it gave up: fetch it here.
          if (!isAbandoned(e) || signal.aborted) throw e;
        }
      }
      const fetching = this.fetchVerified(ref, signal);
      this.inFlight.set(ref.digest, fetching);
      try {
        const bytes = await fetching;
        if (this.cache) toCache.push([cacheKey(ref), bytes]);
        settle(indexes, bytes);
      } finally {
        this.inFlight.delete(ref.digest);
      }
      await flush(false);
    });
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

  /**
   * Schema 3: the pending resources by merged single-range requests, at most
   * `concurrency` in flight. A digest another call is already fetching is
   * waited for; the digests fetched here are announced before any request.
   */
  private async fetchPacked(
    refs: ResourceRef[],
    pending: number[][],
    settle: (i: number[], b: Uint8Array) => void,
    cached: (b: Uint8Array, ref: ResourceRef) => void,
    options: GetManyOptions,
    flush: () => Promise<void>,
    signal: AbortSignal,
  ): Promise<void> {
    const waits: Array<Promise<void>> = [];
    const own: number[][] = [];
    for (const indexes of pending) {
      const shared = this.inFlight.get(refs[indexes[0]!]!.digest);
      if (shared) {
        this.stats.shared++;
        // When the call that fetches it gives up, this one fetches it itself.
        const fetchHere = (e: unknown) => {
          if (!isAbandoned(e) || signal.aborted) throw e;
          return this.fetchPacked(refs, [indexes], settle, cached, options, flush, signal);
        };
        waits.push(shared.then((bytes) => settle(indexes, bytes.slice()), fetchHere));
      } else {
        own.push(indexes);
      }
    }
    const announced = new Map<string, { resolve: (b: Uint8Array) => void; reject: (e: unknown) => void }>();
    for (const indexes of own) {
      const digest = refs[indexes[0]!]!.digest;
      const promise = new Promise<Uint8Array>((resolve, reject) => announced.set(digest, { resolve, reject }));
      promise.catch(() => {});
      this.inFlight.set(digest, promise);
    }
    const spans = own.map((indexes) => refs[indexes[0]!]!.packed!);
    const ranges = mergeRanges(spans, options.rangeGap ?? this.rangeGap);
    const m = this.manifest as ManifestV3;
    const work = forEachLimited(ranges, options.concurrency ?? this.concurrency, async (range) => {
      const url = this.resolve(m.packs[range.pack]!.url);
      const bytes = await fetchRange(this.fetchFn, url, this.stats, range.offset, range.length, m.packs[range.pack]!.size, signal);
      for (const i of range.entries) {
        const ref = refs[own[i]![0]!]!;
        const { offset, storedLength } = ref.packed!;
        const stored = bytes.subarray(offset - range.offset, offset - range.offset + storedLength);
        const entry = await this.unpackVerified(ref, stored, url);
        announced.get(ref.digest)?.resolve(entry);
        cached(entry, ref);
        settle(own[i]!, entry);
      }
      await flush();
    });
    try {
      await Promise.all([work, ...waits]);
    } catch (e) {
      for (const { reject } of announced.values()) reject(e);
      throw e;
    } finally {
      for (const digest of announced.keys()) this.inFlight.delete(digest);
    }
  }

  private async unpackVerified(ref: ResourceRef, stored: Uint8Array, url: string): Promise<Uint8Array> {
    const key = quoted(shardKey(ref.namespace, ref.fileId));
    const where = `${key} in ${quoted(url)} at offset ${ref.packed!.offset}`;
    let bytes: Uint8Array;
    try {
      // A copy: the entry must not keep the whole merged range alive.
      bytes = unpackEntry({ ...ref.packed!, size: ref.size }, stored).slice();
    } catch (e) {
      throw new MosaicorError("integrity", `${where}: ${(e as Error).message}`, url);
    }
    if (!(await this.verifies(bytes, ref))) {
      throw new MosaicorError("integrity", `${where}: the bytes do not have the digest ${ref.digest} the catalog lists`, url);
    }
    return bytes;
  }

  private verifies(bytes: Uint8Array, ref: ResourceRef): Promise<boolean> {
    return matches(this.subtle, bytes, ref.size, ref.digest);
  }

  private async fetchVerified(ref: ResourceRef, signal: AbortSignal): Promise<Uint8Array> {
    const bytes = await fetchBytes(this.fetchFn, ref.url, this.stats, ref.size, signal);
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
