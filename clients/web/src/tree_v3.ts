import type { Catalog } from "./catalog.js";
import { decodePackedCatalog, type PackedCatalog } from "./catalog_v2.js";
import { isAbandoned } from "./deadline.js";
import { matches, sha256Hex } from "./digest.js";
import { MosaicorError, quoted } from "./errors.js";
import { toHex } from "./hex.js";
import type { ManifestV3 } from "./manifest.js";
import { shardKey } from "./namespace.js";
import { checkEntryClaims, unpackEntry } from "./pack.js";
import { forEachLimited } from "./pool.js";
import { mergeRanges } from "./ranges.js";
import { catalogIndex, type PendingResources, type ResourceRef, type SchemaReader, type TreeAccess, unlisted } from "./schema_reader.js";
import { fetchBytes, fetchRange } from "./transport.js";

/**
 * Schema 3: a catalog per namespace, named by its digest, points each
 * resource into a pack; resources are read by merged single-range requests.
 */
export class TreeV3Reader implements SchemaReader {
  constructor(
    private readonly manifest: ManifestV3,
    private readonly tree: TreeAccess,
  ) {}

  get namespaces(): readonly string[] {
    return this.manifest.namespaces.map((n) => n.label);
  }

  // A catalog must be the very file the manifest names (a signed manifest
  // names it, so nothing from another release can stand in).
  async fetchCatalog(namespace: string, signal: AbortSignal): Promise<PackedCatalog> {
    const m = this.manifest;
    const listing = m.namespaces.find((n) => n.label === namespace);
    if (!listing) throw unlisted(namespace);
    const file = listing.catalog;
    const url = this.tree.resolve(file.url);
    const bytes = await fetchBytes(this.tree.fetchFn, url, this.tree.stats, file.size, signal);
    const where = `catalog ${quoted(url)}`;
    if (bytes.length !== file.size || (await sha256Hex(this.tree.subtle, bytes)) !== file.sha256) {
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

  async locate(namespace: string, fileId: number, catalogOf: (namespace: string) => Promise<Catalog | PackedCatalog>): Promise<ResourceRef> {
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
