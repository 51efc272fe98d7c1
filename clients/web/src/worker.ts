// The worker entry: openTree and the reads run here, off the page's thread
// (fetching, catalog and pack decoding, zstd, SHA-256), and the page gets
// verified bytes as transferred ArrayBuffers. The page talks to it through
// openTreeInWorker (worker_client.ts); the messages are that module's.
import { MemoryCache, openIndexedDbCache, type ResourceCache } from "./cache.js";
import { MosaicorError } from "./errors.js";
import { MemoryStateStore } from "./release_state.js";
import { openTree, type Tree } from "./tree.js";
import type { WorkerReply, WorkerRequest } from "./worker_client.js";
import { useZstdModule } from "./zstd.js";

interface WorkerScope {
  onmessage: ((event: MessageEvent<WorkerRequest>) => void) | null;
  postMessage(message: WorkerReply, transfer?: Transferable[]): void;
}
const scope = globalThis as unknown as WorkerScope;

const trees = new Map<number, Tree>();
const running = new Map<number, AbortController>();
let nextTree = 1;

function errorOf(e: unknown) {
  if (e instanceof MosaicorError) return { kind: e.kind, message: e.message, url: e.url };
  return { kind: "io" as const, message: e instanceof Error ? e.message : String(e), url: undefined };
}

function treeOf(id: number): Tree {
  const tree = trees.get(id);
  if (!tree) throw new MosaicorError("not-found", `no tree ${id} is open in this worker`);
  return tree;
}

// Each buffer handed over is the worker's own copy, so transferring it
// detaches nothing the tree, its cache or its boot pack still holds.
function owned(bytes: readonly Uint8Array[]): ArrayBuffer[] {
  return bytes.map((b) => b.slice().buffer as ArrayBuffer);
}

async function run(request: WorkerRequest, signal: AbortSignal): Promise<[unknown, Transferable[]]> {
  switch (request.op) {
    case "open": {
      const { url, options } = request;
      if (options.zstdModuleUrl) useZstdModule(await import(options.zstdModuleUrl));
      let cache: ResourceCache | undefined;
      if (options.cache && "indexedDb" in options.cache) cache = await openIndexedDbCache(options.cache.indexedDb);
      else if (options.cache) cache = new MemoryCache(options.cache.memoryBytes);
      const state = new MemoryStateStore();
      if (options.state) await state.save(options.state);
      const { zstdModuleUrl: _, cache: __, state: ___, ...rest } = options;
      const tree = await openTree(url, { ...rest, cache, state, signal });
      const id = nextTree++;
      trees.set(id, tree);
      const opened = { id, url: tree.url, manifest: tree.manifest, namespaces: tree.namespaces, stats: tree.stats };
      return [{ ...opened, state: await state.load() }, []];
    }
    case "getMany": {
      const tree = treeOf(request.tree);
      const onProgress = request.progress
        ? (p: { done: number; total: number }) => scope.postMessage({ id: request.id, progress: { done: p.done, total: p.total, stats: tree.stats } })
        : undefined;
      const buffers = owned(await tree.getMany(request.keys, { ...request.options, onProgress, signal }));
      return [buffers, buffers];
    }
    case "locate":
      return [await treeOf(request.tree).locate(request.namespace, request.fileId, { ...request.options, signal }), []];
    case "fileIds": {
      const catalog = await treeOf(request.tree).catalog(request.namespace, { ...request.options, signal });
      const ids = catalog.fileIds.slice();
      return [ids, [ids.buffer]];
    }
    case "bootPack": {
      await treeOf(request.tree).bootPack({ ...request.options, signal });
      return [undefined, []];
    }
    case "close":
      trees.delete(request.tree);
      return [undefined, []];
    default:
      throw new MosaicorError("malformed", `unknown request ${JSON.stringify((request as { op: unknown }).op)}`);
  }
}

scope.onmessage = async ({ data: request }) => {
  if (request.op === "abort") {
    running.get(request.target)?.abort();
    return;
  }
  const controller = new AbortController();
  running.set(request.id, controller);
  try {
    const [value, transfer] = await run(request, controller.signal);
    const stats = "tree" in request && trees.has(request.tree) ? { ...trees.get(request.tree)!.stats } : undefined;
    scope.postMessage({ id: request.id, value, stats }, transfer);
  } catch (e) {
    scope.postMessage({ id: request.id, error: errorOf(e) });
  } finally {
    running.delete(request.id);
  }
};
