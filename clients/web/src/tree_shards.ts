import { isAbandoned } from "./deadline.js";
import { matches } from "./digest.js";
import { MosaicorError, quoted } from "./errors.js";
import { shardKey } from "./namespace.js";
import { forEachLimited } from "./pool.js";
import type { PendingResources, ResourceRef, TreeAccess } from "./schema_reader.js";
import { fetchBytes } from "./transport.js";

/**
 * Schemas 1 and 2: each pending digest's shard, fetched whole, at most
 * `concurrency` at once. A digest another call is already fetching is
 * waited for instead.
 */
export async function fetchShards(tree: TreeAccess, work: PendingResources): Promise<void> {
  await forEachLimited(work.groups, work.concurrency, async (indexes) => {
    const ref = work.refs[indexes[0]!]!;
    const shared = tree.inFlight.get(ref.digest);
    if (shared) {
      try {
        work.settle(indexes, (await shared).slice());
        tree.stats.shared++;
        return;
      } catch (e) {
        // The call that fetched it gave up: fetch it here.
        if (!isAbandoned(e) || work.signal.aborted) throw e;
      }
    }
    const fetching = fetchVerified(tree, ref, work.signal);
    tree.inFlight.set(ref.digest, fetching);
    try {
      const bytes = await fetching;
      work.keep(bytes, ref);
      work.settle(indexes, bytes);
    } finally {
      tree.inFlight.delete(ref.digest);
    }
    await work.flush();
  });
}

async function fetchVerified(tree: TreeAccess, ref: ResourceRef, signal: AbortSignal): Promise<Uint8Array> {
  const bytes = await fetchBytes(tree.fetchFn, ref.url, tree.stats, ref.size, signal);
  const key = quoted(shardKey(ref.namespace, ref.fileId));
  if (bytes.length !== ref.size) {
    throw new MosaicorError("integrity", `${quoted(ref.url)} holds ${bytes.length} bytes, but ${key} has ${ref.size}`, ref.url);
  }
  if (!(await matches(tree.subtle, bytes, ref.size, ref.digest))) {
    throw new MosaicorError("integrity", `${quoted(ref.url)} does not hold the bytes of ${key}`, ref.url);
  }
  return bytes;
}
