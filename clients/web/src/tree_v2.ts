import { type Catalog, decodeCatalog } from "./catalog.js";
import type { PackedCatalog } from "./catalog_v2.js";
import { MosaicorError, quoted } from "./errors.js";
import { toHex } from "./hex.js";
import { fillCatalogUrl, fillShardUrl } from "./layout.js";
import type { ManifestV2 } from "./manifest.js";
import { shardKey } from "./namespace.js";
import { catalogIndex, type PendingResources, type ResourceRef, type SchemaReader, type TreeAccess, unlisted } from "./schema_reader.js";
import { fetchShards } from "./tree_shards.js";
import { countIndex, fetchBytes } from "./transport.js";

/** Schema 2: a catalog per namespace names each resource's shard by its digest. */
export class TreeV2Reader implements SchemaReader {
  constructor(
    private readonly manifest: ManifestV2,
    private readonly tree: TreeAccess,
  ) {}

  get namespaces(): readonly string[] {
    return this.manifest.namespaces;
  }

  async fetchCatalog(namespace: string, signal: AbortSignal): Promise<Catalog> {
    const m = this.manifest;
    if (!m.namespaces.includes(namespace)) throw unlisted(namespace);
    if (m.catalogUrlTemplate === null) {
      throw new MosaicorError("not-found", "the manifest gives no catalog_url_template");
    }
    const url = this.tree.resolve(fillCatalogUrl(m.catalogUrlTemplate, namespace));
    const bytes = countIndex(this.tree.stats, await fetchBytes(this.tree.fetchFn, url, this.tree.stats, undefined, signal));
    try {
      return decodeCatalog(bytes);
    } catch (e) {
      throw e instanceof MosaicorError ? e.within(`catalog ${quoted(url)}`, url) : e;
    }
  }

  async locate(namespace: string, fileId: number, catalogOf: (namespace: string) => Promise<Catalog | PackedCatalog>): Promise<ResourceRef> {
    const catalog = await catalogOf(namespace);
    const at = catalogIndex(catalog, shardKey(namespace, fileId), fileId);
    const digest = catalog.digests.subarray(at * 16, at * 16 + 16);
    return {
      namespace,
      fileId,
      url: this.tree.resolve(fillShardUrl(this.manifest.shardUrlTemplate, digest)),
      size: catalog.sizes[at]!,
      digest: toHex(digest),
    };
  }

  fetchPending(work: PendingResources): Promise<void> {
    return fetchShards(this.tree, work);
  }
}
