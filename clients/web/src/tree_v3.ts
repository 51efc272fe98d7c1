import type { Catalog } from "./catalog.js";
import { decodePackedCatalog, PackedCatalog } from "./catalog_v2.js";
import { isAbandoned } from "./deadline.js";
import { matches, sha256Hex } from "./digest.js";
import { MosaicorError, quoted } from "./errors.js";
import { toHex } from "./hex.js";
import type { ResourceCache } from "./cache.js";
import { applyPatch, decodeIndexDelta, decodePagePatch } from "./index_delta.js";
import { decodeIndexHead, decodeIndexPage, findEntry, findPage, type IndexEntry, type IndexHead, type IndexPage, LANDBLOCK_RECORDS_LABEL, type PageRef } from "./index_pages.js";
import type { ManifestV3, PublishedFile } from "./manifest.js";
import { shardKey } from "./namespace.js";
import { checkEntryClaims, unpackEntry } from "./pack.js";
import { forEachLimited } from "./pool.js";
import { mergeRanges } from "./ranges.js";
import { catalogIndex, type PendingResources, type ResourceRef, type SchemaReader, type TreeAccess, unlisted } from "./schema_reader.js";
import { countIndex, fetchBytes, fetchRange } from "./transport.js";

/**
 * Schema 3: where each resource lies in a pack comes from a catalog per
 * namespace, named by its digest (catalog version 2), or from the index
 * (catalog version 3): the head, then the one page that holds the id, each
 * an entry of an index pack verified by the digest its parent gives.
 * Resources are read by merged single-range requests.
 */
export class TreeV3Reader implements SchemaReader {
  // Catalog version 3: the head, once the tree has opened, and the pages
  // fetched or in flight, by digest.
  private head: IndexHead | undefined;
  private readonly pages = new Map<string, Promise<IndexPage>>();
  private readonly packNumbers = new Map<string, number>();
  // Entries read from closure pages: located without their id pages.
  private readonly known = new Map<string, ResourceRef>();

  constructor(
    private readonly manifest: ManifestV3,
    private readonly tree: TreeAccess,
  ) {
    manifest.packs.forEach((pack, i) => this.packNumbers.set(pack.sha256.slice(0, 32), i));
  }

  /**
   * Catalog version 3: the head, checked against the manifest. With a cache
   * it comes from there, or from the head it holds of the release before
   * and the release's delta, which also patches the pages the cache holds
   * that changed; else from the network.
   */
  async prepare(signal: AbortSignal): Promise<void> {
    const file = this.manifest.index;
    if (this.manifest.catalogVersion !== 3 || !file) return;
    const cache = this.tree.cache;
    const key = file.sha256.slice(0, 32);
    const isHead = async (bytes: Uint8Array | undefined) =>
      bytes !== undefined && bytes.length === file.size && (await sha256Hex(this.tree.subtle, bytes)) === file.sha256;
    let bytes = cache && (await cache.getMany([key]))[0];
    if (!(await isHead(bytes)) && cache && this.manifest.indexDelta) bytes = await this.headFromDelta(cache, signal);
    if (await isHead(bytes)) {
      const url = this.tree.resolve(file.url);
      this.head = decodeWithin(`index head ${quoted(url)}`, url, () => decodeIndexHead(bytes!));
    } else {
      ({ bytes, value: this.head } = await this.fetchListed(file, "index head", decodeIndexHead, signal));
    }
    await cache?.putMany([[key, bytes!]]);
  }

  // A file the manifest lists by size and SHA-256, fetched, checked against
  // them and decoded.
  private async fetchListed<T>(
    file: PublishedFile,
    what: string,
    decode: (bytes: Uint8Array) => T,
    signal: AbortSignal,
  ): Promise<{ bytes: Uint8Array; value: T }> {
    const url = this.tree.resolve(file.url);
    const where = `${what} ${quoted(url)}`;
    const bytes = countIndex(this.tree.stats, await fetchBytes(this.tree.fetchFn, url, this.tree.stats, file.size, signal));
    if (bytes.length !== file.size || (await sha256Hex(this.tree.subtle, bytes)) !== file.sha256) {
      throw new MosaicorError("integrity", `${where}: not the size and SHA-256 the manifest lists`, url);
    }
    return { bytes, value: decodeWithin(where, url, () => decode(bytes)) };
  }

  // The head patched from the release before's, when the cache holds it,
  // and every page the cache holds that the delta patches, patched into it.
  // Undefined when the cache holds no head the delta patches.
  private async headFromDelta(cache: ResourceCache, signal: AbortSignal): Promise<Uint8Array | undefined> {
    const { value: delta } = await this.fetchListed(this.manifest.indexDelta!, "index delta", decodeIndexDelta, signal);
    const [before] = await cache.getMany([toHex(delta.head.source)]);
    if (!before) return undefined;
    const head = await applyPatch(this.tree.subtle, delta.head, before).catch(() => undefined);
    if (!head) return undefined;
    const held = await cache.getMany(delta.pages.map((page) => toHex(page.source)));
    const patched: Array<[string, Uint8Array]> = [];
    const patches = delta.pages.flatMap((page, i) => (held[i] ? [{ page, source: held[i]! }] : []));
    await forEachLimited(patches, 8, async ({ page, source }) => {
      try {
        const patch = decodePagePatch(await this.fetchEntry(page.patch, delta.packs[page.patch.place.pack]!, "page patch", signal));
        patched.push([toHex(patch.target), await applyPatch(this.tree.subtle, patch, source)]);
      } catch (e) {
        // A patch that is damaged or does not apply to what the cache holds
        // leaves its page to be fetched whole when it is needed.
        if (!(e instanceof MosaicorError) || (e.kind !== "integrity" && e.kind !== "malformed")) throw e;
      }
    });
    await cache.putMany(patched);
    return head;
  }

  get namespaces(): readonly string[] {
    if (this.head) return this.head.namespaces.map((n) => n.label);
    return this.manifest.namespaces.map((n) => n.label);
  }

  private packNumber(name: Uint8Array): number {
    const number = this.packNumbers.get(toHex(name));
    if (number === undefined) throw new MosaicorError("malformed", `the index names pack ${toHex(name)}, which the manifest does not list`);
    return number;
  }

  // A page, fetched by its range once, unpacked and checked against the
  // digest its parent gives; a fetch another call gave up on is made again.
  private async page(ref: PageRef, packName: Uint8Array, signal: AbortSignal): Promise<IndexPage> {
    const key = toHex(ref.digest);
    let pending = this.pages.get(key);
    if (!pending) {
      const fetching = this.fetchPage(ref, packName, signal);
      this.pages.set(key, fetching);
      fetching.catch(() => this.pages.get(key) === fetching && this.pages.delete(key));
      pending = fetching;
    }
    try {
      return await pending;
    } catch (e) {
      if (isAbandoned(e) && !signal.aborted) return this.page(ref, packName, signal);
      throw e;
    }
  }

  // An index pack's entry (a page or a page patch), by its range, unpacked
  // and checked against the digest its parent gives.
  private async fetchEntry(ref: PageRef, packName: Uint8Array, what: string, signal: AbortSignal): Promise<Uint8Array> {
    const pack = this.manifest.packs[this.packNumber(packName)]!;
    const url = this.tree.resolve(pack.url);
    const { offset, storedLength, size } = ref.place;
    const where = `${what} ${toHex(ref.digest)} in ${quoted(url)} at offset ${offset}`;
    const stored = countIndex(this.tree.stats, await fetchRange(this.tree.fetchFn, url, this.tree.stats, offset, storedLength, pack.size, signal));
    let bytes: Uint8Array;
    try {
      bytes = unpackEntry(ref.place, stored).slice();
    } catch (e) {
      throw new MosaicorError("integrity", `${where}: ${(e as Error).message}`, url);
    }
    if (!(await matches(this.tree.subtle, bytes, size, toHex(ref.digest)))) {
      throw new MosaicorError("integrity", `${where}: the bytes do not have the digest its parent gives`, url);
    }
    return bytes;
  }

  // A page from the cache when it holds it, else by its range (and kept).
  private async fetchPage(ref: PageRef, packName: Uint8Array, signal: AbortSignal): Promise<IndexPage> {
    const key = toHex(ref.digest);
    const cache = this.tree.cache;
    let bytes = cache && (await cache.getMany([key]))[0];
    if (!bytes || !(await matches(this.tree.subtle, bytes, ref.place.size, key))) {
      bytes = await this.fetchEntry(ref, packName, "index page", signal);
      await cache?.putMany([[key, bytes]]);
    } else {
      this.tree.stats.cacheHits++;
    }
    return decodeWithin(`index page ${key}`, undefined, () => decodeIndexPage(bytes!));
  }

  // Catalog version 3: a namespace's catalog is every page of it, read and
  // listed as one.
  private async pagedCatalog(head: IndexHead, namespace: string, signal: AbortSignal): Promise<PackedCatalog> {
    const ns = head.namespaces.find((n) => n.label === namespace);
    if (!ns) throw unlisted(namespace);
    const pages = await Promise.all(ns.pages.map(({ page }) => this.page(page, head.packs[page.place.pack]!, signal)));
    const entries = pages.flatMap((page) => page.entries.map((entry) => ({ page, entry })));
    const column = <T extends Float64Array | Uint32Array | Uint8Array>(make: new (n: number) => T, value: (i: number) => number) => {
      const out = new make(entries.length);
      entries.forEach((_, i) => (out[i] = value(i)));
      return out;
    };
    const digests = new Uint8Array(entries.length * 16);
    entries.forEach(({ entry }, i) => digests.set(entry.digest, i * 16));
    return new PackedCatalog(
      this.manifest.packs.length,
      column(Uint32Array, (i) => entries[i]!.entry.fileId),
      digests,
      column(Float64Array, (i) => entries[i]!.entry.place.size),
      column(Uint32Array, (i) => this.packNumber(entries[i]!.page.packs[entries[i]!.entry.place.pack]!)),
      column(Float64Array, (i) => entries[i]!.entry.place.offset),
      column(Float64Array, (i) => entries[i]!.entry.place.storedLength),
      column(Uint8Array, (i) => entries[i]!.entry.place.codec),
    );
  }

  // A catalog must be the very file the manifest names (a signed manifest
  // names it, so nothing from another release can stand in).
  async fetchCatalog(namespace: string, signal: AbortSignal): Promise<PackedCatalog> {
    if (this.head) return this.pagedCatalog(this.head, namespace, signal);
    const m = this.manifest;
    const listing = m.namespaces.find((n) => n.label === namespace);
    if (!listing) throw unlisted(namespace);
    const file = listing.catalog;
    const { value: catalog } = await this.fetchListed(file, "catalog", decodePackedCatalog, signal);
    if (catalog.packCount !== m.packs.length) {
      const url = this.tree.resolve(file.url);
      throw new MosaicorError("malformed", `catalog ${quoted(url)}: counts ${catalog.packCount} packs, the manifest lists ${m.packs.length}`, url);
    }
    return catalog;
  }

  async locate(
    namespace: string,
    fileId: number,
    catalogOf: (namespace: string) => Promise<Catalog | PackedCatalog>,
    signal: AbortSignal,
  ): Promise<ResourceRef> {
    if (this.head) return this.locateInIndex(this.head, namespace, fileId, signal);
    const key = shardKey(namespace, fileId);
    const c = (await catalogOf(namespace)) as PackedCatalog;
    const at = catalogIndex(c, key, fileId);
    const pack = c.packs[at]!;
    const url = this.tree.resolve(this.manifest.packs[pack]!.url);
    try {
      checkEntryClaims(c.sizes[at]!, c.storedLengths[at]!);
    } catch (e) {
      throw new MosaicorError("integrity", `${quoted(key)}: ${(e as Error).message}`, url);
    }
    return {
      namespace,
      fileId,
      url,
      size: c.sizes[at]!,
      digest: toHex(c.digests.subarray(at * 16, at * 16 + 16)),
      packed: { pack, offset: c.offsets[at]!, storedLength: c.storedLengths[at]!, codec: c.codecs[at]! },
    };
  }

  private async locateInIndex(head: IndexHead, namespace: string, fileId: number, signal: AbortSignal): Promise<ResourceRef> {
    const key = shardKey(namespace, fileId);
    const known = this.known.get(key);
    if (known) return known;
    if (!head.namespaces.some((n) => n.label === namespace)) throw unlisted(namespace);
    const listed = findPage(head, namespace, fileId);
    const page = listed && (await this.page(listed, head.packs[listed.place.pack]!, signal));
    const entry = page && findEntry(page, fileId);
    if (!entry) throw new MosaicorError("not-found", `${quoted(key)} is not in the namespace's index`);
    return this.refOf(page, entry);
  }

  private refOf(page: IndexPage, entry: IndexEntry): ResourceRef {
    const pack = this.packNumber(page.packs[entry.place.pack]!);
    const url = this.tree.resolve(this.manifest.packs[pack]!.url);
    return {
      namespace: page.label,
      fileId: entry.fileId,
      url,
      size: entry.place.size,
      digest: toHex(entry.digest),
      packed: { pack, offset: entry.place.offset, storedLength: entry.place.storedLength, codec: entry.place.codec },
    };
  }

  /**
   * Catalog version 3: what a player at `landblock` needs, as the index
   * lists it: the landblock's eor/cell records, then the visual closure of
   * every model its LandblockInfo record places. Reads the landblock's id
   * page and the closure pages it names; what they list is then located
   * without another request.
   */
  async landblockNeeds(landblock: number, signal: AbortSignal): Promise<Array<[string, number]>> {
    const head = this.head;
    if (!head) throw new MosaicorError("not-found", `catalog version ${this.manifest.catalogVersion} lists no landblock's closures; catalog version 3 does`);
    const absent = () => new MosaicorError("not-found", `landblock 0x${landblock.toString(16).toUpperCase().padStart(4, "0")} has no records in the index`);
    const listed = findPage(head, LANDBLOCK_RECORDS_LABEL, ((landblock << 16) | 0xffff) >>> 0);
    if (!listed) throw absent();
    const page = await this.page(listed, head.packs[listed.place.pack]!, signal);
    const needs: Array<[string, number]> = [];
    const seen = new Set<string>();
    const keep = (from: IndexPage, entry: IndexEntry) => {
      const key = shardKey(from.label, entry.fileId);
      if (seen.has(key)) return;
      seen.add(key);
      this.known.set(key, this.refOf(from, entry));
      needs.push([from.label, entry.fileId]);
    };
    const mine = page.entries.filter((entry) => entry.fileId >>> 16 === landblock);
    if (mine.length === 0) throw absent();
    mine.forEach((entry) => keep(page, entry));
    const closures = page.closures.filter(({ entry }) => page.entries[entry]!.fileId >>> 16 === landblock).flatMap(({ pages }) => pages);
    const closurePages = await Promise.all(closures.map((ref) => this.page(ref, page.packs[ref.place.pack]!, signal)));
    for (const closure of closurePages) closure.entries.forEach((entry) => keep(closure, entry));
    return needs;
  }

  /**
   * The pending resources by merged single-range requests, at most
   * `concurrency` in flight. A digest another call is already fetching is
   * waited for; the digests fetched here are announced before any request.
   */
  async fetchPending(work: PendingResources): Promise<void> {
    const { refs, signal } = work;
    const inFlight = this.tree.inFlight;
    const waits: Array<Promise<void>> = [];
    const own: number[][] = [];
    for (const indexes of work.groups) {
      const shared = inFlight.get(refs[indexes[0]!]!.digest);
      if (shared) {
        this.tree.stats.shared++;
        // When the call that fetches it gives up, this one fetches it itself.
        const fetchHere = (e: unknown) => {
          if (!isAbandoned(e) || signal.aborted) throw e;
          return this.fetchPending({ ...work, groups: [indexes] });
        };
        waits.push(shared.then((bytes) => work.settle(indexes, bytes.slice()), fetchHere));
      } else {
        own.push(indexes);
      }
    }
    const announced = new Map<string, { resolve: (b: Uint8Array) => void; reject: (e: unknown) => void }>();
    for (const indexes of own) {
      const digest = refs[indexes[0]!]!.digest;
      const promise = new Promise<Uint8Array>((resolve, reject) => announced.set(digest, { resolve, reject }));
      promise.catch(() => {});
      inFlight.set(digest, promise);
    }
    const spans = own.map((indexes) => refs[indexes[0]!]!.packed!);
    const packs = this.manifest.packs;
    const fetching = forEachLimited(mergeRanges(spans, work.rangeGap), work.concurrency, async (range) => {
      const url = this.tree.resolve(packs[range.pack]!.url);
      const bytes = await fetchRange(this.tree.fetchFn, url, this.tree.stats, range.offset, range.length, packs[range.pack]!.size, signal);
      for (const i of range.entries) {
        const ref = refs[own[i]![0]!]!;
        const { offset, storedLength } = ref.packed!;
        const stored = bytes.subarray(offset - range.offset, offset - range.offset + storedLength);
        const entry = await this.unpackVerified(ref, stored, url);
        announced.get(ref.digest)?.resolve(entry);
        work.keep(entry, ref);
        work.settle(own[i]!, entry);
      }
      await work.flush();
    });
    try {
      await Promise.all([fetching, ...waits]);
    } catch (e) {
      for (const { reject } of announced.values()) reject(e);
      throw e;
    } finally {
      for (const digest of announced.keys()) inFlight.delete(digest);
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
    if (!(await matches(this.tree.subtle, bytes, ref.size, ref.digest))) {
      throw new MosaicorError("integrity", `${where}: the bytes do not have the digest ${ref.digest} the catalog lists`, url);
    }
    return bytes;
  }
}

// What `decode` throws about the bytes, said of `where`.
function decodeWithin<T>(where: string, url: string | undefined, decode: () => T): T {
  try {
    return decode();
  } catch (e) {
    throw e instanceof MosaicorError ? e.within(where, url) : e;
  }
}
