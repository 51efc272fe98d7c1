// The page's side of the worker entry (worker.ts): a tree opened in a
// Worker, read with the same calls as a Tree. Bytes arrive verified, as
// ArrayBuffers transferred from the worker without a copy on this thread.
import type { CallLimits } from "./deadline.js";
import { type ErrorKind, MosaicorError } from "./errors.js";
import type { Manifest } from "./manifest.js";
import { MemoryStateStore, type ReleaseState, type ReleaseStateStore } from "./release_state.js";
import type { GetManyOptions, OpenTreeOptions, Progress, ResourceKey, ResourceRef } from "./tree.js";
import { emptyStats, type TransferStats } from "./transport.js";

/** Options of {@link openTreeInWorker}: openTree's, with what cannot cross to a worker replaced. */
export interface WorkerTreeOptions extends Omit<OpenTreeOptions, "fetch" | "cache" | "subtle" | "state" | "now"> {
  /** A cache the worker opens: IndexedDB (shared with the page's trees of the same name) or memory. */
  cache?: { indexedDb: { name?: string; budgetBytes: number } } | { memoryBytes: number };
  /** Kept on the page (e.g. a LocalStorageStateStore, which a worker cannot reach); default one per page. */
  state?: ReleaseStateStore;
  /**
   * Where the worker imports `fzstd` from when it cannot resolve the name
   * itself (no bundler: a page's import map does not reach its workers),
   * e.g. `import.meta.resolve("fzstd")` on the page.
   */
  zstdModuleUrl?: string;
}

type Limits = { timeoutMs?: number };
type Wire<T> = T & { id: number };
/** @internal The messages to the worker. */
export type WorkerRequest =
  | Wire<{ op: "open"; url: string; options: Omit<WorkerTreeOptions, "signal" | "state"> & { state?: ReleaseState } }>
  | Wire<{ op: "getMany"; tree: number; keys: ResourceKey[]; progress: boolean; options: Limits & Pick<GetManyOptions, "concurrency" | "rangeGap"> }>
  | Wire<{ op: "locate"; tree: number; namespace: string; fileId: number; options: Limits }>
  | Wire<{ op: "fileIds"; tree: number; namespace: string; options: Limits }>
  | Wire<{ op: "bootPack"; tree: number; options: Limits }>
  | Wire<{ op: "close"; tree: number }>
  | Wire<{ op: "abort"; target: number }>;
/** @internal The worker's answers: a value, an error, or progress of a getMany. */
export type WorkerReply =
  | { id: number; value: unknown; stats?: TransferStats }
  | { id: number; error: { kind: ErrorKind; message: string; url: string | undefined } }
  | { id: number; progress: Progress };

interface WorkerLike {
  postMessage(message: unknown, transfer?: Transferable[]): void;
  addEventListener(type: "message", listener: (event: MessageEvent) => void): void;
}

const pageState = new MemoryStateStore();

// One channel per worker: requests numbered, answers matched by number.
class Channel {
  private nextId = 1;
  private readonly waiting = new Map<number, { resolve: (v: unknown) => void; reject: (e: unknown) => void; onProgress?: (p: Progress) => void; onStats?: (s: TransferStats) => void }>();

  constructor(private readonly worker: WorkerLike) {
    worker.addEventListener("message", ({ data }: MessageEvent<WorkerReply>) => {
      const call = this.waiting.get(data.id);
      if (!call) return;
      if ("progress" in data) return call.onProgress?.(data.progress);
      this.waiting.delete(data.id);
      if ("error" in data) return call.reject(new MosaicorError(data.error.kind, data.error.message, data.error.url));
      if (data.stats) call.onStats?.(data.stats);
      call.resolve(data.value);
    });
  }

  call<T>(request: Record<string, unknown>, signal?: AbortSignal, hooks: { onProgress?: (p: Progress) => void; onStats?: (s: TransferStats) => void } = {}): Promise<T> {
    const id = this.nextId++;
    return new Promise<T>((resolve, reject) => {
      if (signal?.aborted) return reject(new MosaicorError("aborted", `${String(request.op)}: aborted`));
      const abort = () => this.worker.postMessage({ op: "abort", target: id, id: this.nextId++ });
      signal?.addEventListener("abort", abort, { once: true });
      const done = () => signal?.removeEventListener("abort", abort);
      this.waiting.set(id, {
        resolve: (v) => (done(), resolve(v as T)),
        reject: (e) => (done(), reject(e)),
        ...hooks,
      });
      this.worker.postMessage({ ...request, id });
    });
  }
}

const channels = new WeakMap<WorkerLike, Channel>();

/**
 * Opens the tree at `url` in `worker`, a Worker running this package's
 * worker entry (`@mosaicor/web/worker`): openTree's checks, the same
 * errors, the same options except those that hold functions.
 */
export async function openTreeInWorker(worker: WorkerLike, url: string | URL, options: WorkerTreeOptions = {}): Promise<WorkerTree> {
  let channel = channels.get(worker);
  if (!channel) channels.set(worker, (channel = new Channel(worker)));
  const { signal, state: store = pageState, ...rest } = options;
  const state = await store.load();
  const opened = await channel.call<{ id: number; url: string; manifest: Manifest; namespaces: string[]; stats: TransferStats; state: ReleaseState }>(
    { op: "open", url: String(url), options: { ...rest, state } },
    signal,
  );
  if (JSON.stringify(opened.state) !== JSON.stringify(state)) await store.save(opened.state);
  return new WorkerTree(channel, opened, signal);
}

/** A tree read in a Worker; its calls are {@link Tree}'s, answered by the worker. */
export class WorkerTree {
  readonly url: string;
  readonly manifest: Manifest;
  readonly namespaces: readonly string[];
  /** The worker's figures, as of its last answer. */
  readonly stats: TransferStats = emptyStats();
  private readonly id: number;

  /** @internal Made by {@link openTreeInWorker}. */
  constructor(private readonly channel: Channel, opened: { id: number; url: string; manifest: Manifest; namespaces: string[]; stats: TransferStats }, private readonly signal?: AbortSignal) {
    this.id = opened.id;
    this.url = opened.url;
    this.manifest = opened.manifest;
    this.namespaces = opened.namespaces;
    Object.assign(this.stats, opened.stats);
  }

  get version(): 1 | 2 | 3 {
    return this.manifest.version;
  }

  async get(namespace: string, fileId: number, limits: CallLimits = {}): Promise<Uint8Array> {
    const [bytes] = await this.getMany([[namespace, fileId]], limits);
    return bytes!;
  }

  async getMany(keys: readonly ResourceKey[], options: GetManyOptions = {}): Promise<Uint8Array[]> {
    const { onProgress, signal, ...rest } = options;
    const buffers = await this.ask<ArrayBuffer[]>({ op: "getMany", keys: [...keys], progress: onProgress !== undefined, options: rest }, signal, (p) => {
      Object.assign(this.stats, p.stats);
      onProgress?.({ ...p, stats: this.stats });
    });
    return buffers.map((b) => new Uint8Array(b));
  }

  locate(namespace: string, fileId: number, limits: CallLimits = {}): Promise<ResourceRef> {
    return this.ask({ op: "locate", namespace, fileId, options: { timeoutMs: limits.timeoutMs } }, limits.signal);
  }

  /** Schemas 2 and 3: the file ids of a namespace's catalog, in ascending order. */
  fileIds(namespace: string, limits: CallLimits = {}): Promise<Uint32Array> {
    return this.ask({ op: "fileIds", namespace, options: { timeoutMs: limits.timeoutMs } }, limits.signal);
  }

  /** Loads and verifies the boot pack in the worker, which then serves its resources from it. */
  loadBootPack(limits: CallLimits = {}): Promise<void> {
    return this.ask({ op: "bootPack", options: { timeoutMs: limits.timeoutMs } }, limits.signal);
  }

  /** Lets the worker drop the tree. */
  close(): Promise<void> {
    return this.ask({ op: "close" });
  }

  private ask<T>(request: Record<string, unknown>, signal?: AbortSignal, onProgress?: (p: Progress) => void): Promise<T> {
    const signals = [signal, this.signal].filter((s): s is AbortSignal => s !== undefined);
    const combined = signals.length > 1 ? anySignal(signals) : signals[0];
    return this.channel.call<T>({ ...request, tree: this.id }, combined, {
      onProgress,
      onStats: (s) => Object.assign(this.stats, s),
    });
  }
}

// AbortSignal.any, which Node 18 lacks.
function anySignal(signals: AbortSignal[]): AbortSignal {
  const controller = new AbortController();
  for (const s of signals) {
    if (s.aborted) controller.abort(s.reason);
    else s.addEventListener("abort", () => controller.abort(s.reason), { once: true });
  }
  return controller.signal;
}
