import type { ResourceCache } from "./cache.js";
import type { Catalog } from "./catalog.js";
import type { PackedCatalog } from "./catalog_v2.js";
import { type CallLimits, Deadline, isAbandoned } from "./deadline.js";
import { defaultSubtle, matches, sha256Hex } from "./digest.js";
import { MosaicorError, quoted } from "./errors.js";
import { treeBase } from "./layout.js";
import { type Manifest, manifestFromJson } from "./manifest.js";
import { shardKey } from "./namespace.js";
import { QmaArchive, QmaError } from "./qma.js";
import { DEFAULT_RANGE_GAP } from "./ranges.js";
import { MemoryStateStore, type ReleaseStateStore } from "./release_state.js";
import type { PendingResources, ResourceRef, SchemaReader, TreeAccess } from "./schema_reader.js";
import { channelManifestPath, looksLikeEnvelope, MAX_ENVELOPE_BYTES, type SigningSubtle, untrusted } from "./signing.js";
import { emptyStats, fetchBytes, type FetchFn, type TransferStats } from "./transport.js";
import { TreeV1Reader } from "./tree_v1.js";
import { TreeV2Reader } from "./tree_v2.js";
import { TreeV3Reader } from "./tree_v3.js";
import { openSignedRelease } from "./trust.js";

export type { ResourceRef } from "./schema_reader.js";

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
  const tree = new Tree(base, manifest, fetchFn, { ...options, subtle }, stats);
  await tree.prepare(signal);
  return tree;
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
  private readonly reader: SchemaReader;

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
    this.reader = readerFor(manifest, {
      fetchFn,
      stats,
      subtle: this.subtle,
      inFlight: this.inFlight,
      cache: this.cache,
      resolve: (path) => this.resolve(path),
    });
  }

  /** @internal What the schema's reader needs before the tree is handed out. */
  async prepare(signal: AbortSignal): Promise<void> {
    await this.reader.prepare?.(signal);
  }

  get version(): 1 | 2 | 3 {
    return this.manifest.version;
  }

  /** The namespaces with resources, in ascending byte order. */
  get namespaces(): readonly string[] {
    return this.reader.namespaces;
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
      const fetching = this.reader.fetchCatalog(namespace, signal);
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

  /** Where a resource's shard (or pack entry) lies and what it must hold. */
  locate(namespace: string, fileId: number, limits: CallLimits = {}): Promise<ResourceRef> {
    const what = `locate ${quoted(shardKey(namespace, fileId))}`;
    return this.deadline(what, limits).run((signal) => this.locateIn(namespace, fileId, signal));
  }

  private locateIn(namespace: string, fileId: number, signal: AbortSignal): Promise<ResourceRef> {
    return this.reader.locate(namespace, fileId, (label) => this.sharedCatalog(label, signal), signal);
  }

  /**
   * Schema 3 with the paged index: what a player at `landblock` (the top 16
   * bits of its eor/cell ids) needs, as the index lists it: the
   * landblock's records, then the visual closure of every model it places.
   * Costs the landblock's index page and the closure pages it names; what
   * they list is then located without another request.
   */
  landblockNeeds(landblock: number, limits: CallLimits = {}): Promise<Array<[string, number]>> {
    const reader = this.reader;
    if (!(reader instanceof TreeV3Reader)) {
      return Promise.reject(new MosaicorError("not-found", `schema ${this.version} lists no landblock's closures; schema 3's paged index does`));
    }
    return this.deadline(`landblock needs of 0x${landblock.toString(16)}`, limits).run((signal) => reader.landblockNeeds(landblock, signal));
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
    const work: PendingResources = {
      refs,
      groups: pending,
      settle,
      keep: (bytes, ref) => this.cache && toCache.push([cacheKey(ref), bytes]),
      flush: () => flush(false),
      concurrency: options.concurrency ?? this.concurrency,
      rangeGap: options.rangeGap ?? this.rangeGap,
      signal,
    };
    await this.reader.fetchPending(work);
    await flush(true);
    return results;
  }

  private async fromBootPack(refs: ResourceRef[], pending: number[][], settle: (i: number[], b: Uint8Array) => void) {
    if (!this.boot) return pending;
    let bootPack: QmaArchive;
    try {
      bootPack = await this.boot;
    } catch {
      return pending;
    }
    const rest: number[][] = [];
    for (const indexes of pending) {
      const ref = refs[indexes[0]!]!;
      let bytes: Uint8Array | undefined;
      try {
        bytes = bootPack.get(ref.namespace, ref.fileId);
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
}

// Both schemas share cache entries: the key is the 16-byte prefix that
// schema 2 names shards by.
function cacheKey(ref: ResourceRef): string {
  return ref.digest.slice(0, 32);
}

function readerFor(manifest: Manifest, tree: TreeAccess): SchemaReader {
  switch (manifest.version) {
    case 1:
      return new TreeV1Reader(manifest, tree);
    case 2:
      return new TreeV2Reader(manifest, tree);
    case 3:
      return new TreeV3Reader(manifest, tree);
  }
}
