import { MosaicorError, quoted } from "./errors.js";
import type { ManifestV1 } from "./manifest.js";
import { compareUtf8, shardKey } from "./namespace.js";
import type { PendingResources, ResourceRef, SchemaReader, TreeAccess } from "./schema_reader.js";
import { fetchShards } from "./tree_shards.js";

/** Schema 1: the manifest lists every resource's shard itself; there are no catalogs. */
export class TreeV1Reader implements SchemaReader {
  private labels: string[] | undefined;

  constructor(
    private readonly manifest: ManifestV1,
    private readonly tree: TreeAccess,
  ) {}

  get namespaces(): readonly string[] {
    if (!this.labels) {
      const labels = new Set<string>();
      for (const key of this.manifest.shards.keys()) labels.add(key.slice(0, key.lastIndexOf(":")));
      this.labels = [...labels].sort(compareUtf8);
    }
    return this.labels;
  }

  fetchCatalog(): Promise<never> {
    return Promise.reject(new MosaicorError("not-found", "a schema 1 manifest has no namespace catalogs"));
  }

  async locate(namespace: string, fileId: number): Promise<ResourceRef> {
    const key = shardKey(namespace, fileId);
    const entry = this.manifest.shards.get(key);
    if (!entry) throw new MosaicorError("not-found", `${quoted(key)} is not in the manifest`);
    return { namespace, fileId, url: this.tree.resolve(entry.url), size: entry.size, digest: entry.sha256 };
  }

  fetchPending(work: PendingResources): Promise<void> {
    return fetchShards(this.tree, work);
  }
}
