/**
 * Where a tree keeps verified resource bytes between sessions, keyed by
 * digest (the 32 hex digits of the first 16 bytes of the SHA-256), so that a
 * new release reuses what an old one fetched. Whatever comes back is verified
 * again before it is returned.
 */
export interface ResourceCache {
  /** The bytes for each key, or undefined where the cache has none. */
  getMany(keys: readonly string[]): Promise<(Uint8Array | undefined)[]>;
  putMany(entries: ReadonlyArray<readonly [string, Uint8Array]>): Promise<void>;
}

/** Options of {@link openIndexedDbCache}. */
export interface IndexedDbCacheOptions {
  /** The database's name; one cache per name. Default "mosaicor-cache". */
  name?: string;
  /** The most bytes of resources kept; the least recently used go first. */
  budgetBytes: number;
  /** The IndexedDB factory; default `globalThis.indexedDB`. */
  indexedDB?: IDBFactory;
}

const BYTES = "bytes";
const META = "meta";
const STATE = "state";
const USED = "used";
const EVICTION_BATCH = 512;
// A cache may lose its last writes in a crash; it need not wait for the disk.
const DURABILITY: IDBTransactionOptions = { durability: "relaxed" };

interface Meta {
  size: number;
  used: number;
}
interface State {
  total: number;
  clock: number;
}

function request<T>(req: IDBRequest<T>): Promise<T> {
  return new Promise((resolve, reject) => {
    req.onsuccess = () => resolve(req.result);
    req.onerror = () => reject(req.error);
  });
}

function done(tx: IDBTransaction): Promise<void> {
  return new Promise((resolve, reject) => {
    tx.oncomplete = () => resolve();
    tx.onerror = () => reject(tx.error);
    tx.onabort = () => reject(tx.error ?? new Error("IndexedDB transaction aborted"));
  });
}

/**
 * A cache in IndexedDB. The bytes and their bookkeeping live in separate
 * stores so that marking an entry used rewrites a few numbers, not its bytes;
 * each getMany and putMany is one transaction. When a put takes the total past
 * the budget, the least recently used entries are deleted until it fits, in
 * the same transaction. Several tabs may share one cache; the total is kept
 * in the database, so they agree on it.
 */
export class IndexedDbCache implements ResourceCache {
  private constructor(private readonly db: IDBDatabase, readonly budgetBytes: number) {}

  static async open(options: IndexedDbCacheOptions): Promise<IndexedDbCache> {
    const factory = options.indexedDB ?? (globalThis as { indexedDB?: IDBFactory }).indexedDB;
    if (!factory) throw new Error("IndexedDB is not available here");
    if (!(options.budgetBytes >= 0)) throw new Error(`the cache budget must be a number of bytes, not ${options.budgetBytes}`);
    const open = factory.open(options.name ?? "mosaicor-cache", 1);
    open.onupgradeneeded = () => {
      const db = open.result;
      db.createObjectStore(BYTES);
      db.createObjectStore(META).createIndex(USED, USED);
      db.createObjectStore(STATE);
    };
    return new IndexedDbCache(await request(open), options.budgetBytes);
  }

  close(): void {
    this.db.close();
  }

  /** The bytes the cache holds now, and how many entries. */
  async usage(): Promise<{ bytes: number; entries: number }> {
    const tx = this.db.transaction([META, STATE], "readonly");
    const [state, entries] = await Promise.all([
      request(tx.objectStore(STATE).get("state") as IDBRequest<State | undefined>),
      request(tx.objectStore(META).count()),
    ]);
    return { bytes: state?.total ?? 0, entries };
  }

  async getMany(keys: readonly string[]): Promise<(Uint8Array | undefined)[]> {
    if (keys.length === 0) return [];
    const tx = this.db.transaction([BYTES, META, STATE], "readwrite", DURABILITY);
    const bytes = tx.objectStore(BYTES);
    const meta = tx.objectStore(META);
    const stateStore = tx.objectStore(STATE);
    const state = ((await request(stateStore.get("state"))) as State | undefined) ?? { total: 0, clock: 0 };
    const found = await Promise.all(keys.map((k) => request(bytes.get(k) as IDBRequest<Uint8Array | undefined>)));
    // Mark what was found as used now, in the order asked.
    found.forEach((value, i) => {
      if (value !== undefined) meta.put({ size: value.length, used: ++state.clock } satisfies Meta, keys[i]!);
    });
    stateStore.put(state, "state");
    await done(tx);
    return found;
  }

  async putMany(entries: ReadonlyArray<readonly [string, Uint8Array]>): Promise<void> {
    const fitting = entries.filter(([, value]) => value.length <= this.budgetBytes);
    if (fitting.length === 0) return;
    const tx = this.db.transaction([BYTES, META, STATE], "readwrite", DURABILITY);
    const completion = done(tx);
    const bytes = tx.objectStore(BYTES);
    const meta = tx.objectStore(META);
    const stateStore = tx.objectStore(STATE);
    const state = ((await request(stateStore.get("state"))) as State | undefined) ?? { total: 0, clock: 0 };
    const existing = await Promise.all(fitting.map(([key]) => request(meta.get(key) as IDBRequest<Meta | undefined>)));
    fitting.forEach(([key, value], i) => {
      const used = ++state.clock;
      const old = existing[i];
      if (old === undefined) {
        // A view's clone would carry its whole buffer: store the bytes alone.
        const own = value.byteOffset === 0 && value.byteLength === value.buffer.byteLength ? value : value.slice();
        bytes.put(own, key);
        state.total += value.length;
      }
      meta.put({ size: old?.size ?? value.length, used } satisfies Meta, key);
    });
    if (state.total > this.budgetBytes) await this.evict(meta, bytes, state);
    stateStore.put(state, "state");
    await completion;
  }

  // Deletes the least recently used entries until the total fits the budget,
  // a batch of the oldest at a time: a cursor would wait for each one.
  private async evict(meta: IDBObjectStore, bytes: IDBObjectStore, state: State): Promise<void> {
    const byUse = meta.index(USED);
    while (state.total > this.budgetBytes) {
      const [keys, metas] = await Promise.all([
        request(byUse.getAllKeys(null, EVICTION_BATCH)),
        request(byUse.getAll(null, EVICTION_BATCH) as IDBRequest<Meta[]>),
      ]);
      if (keys.length === 0) break;
      for (let i = 0; i < keys.length && state.total > this.budgetBytes; i++) {
        state.total -= metas[i]!.size;
        bytes.delete(keys[i]!);
        meta.delete(keys[i]!);
      }
    }
  }
}

/** Opens (creating when needed) an IndexedDB cache with a byte budget. */
export function openIndexedDbCache(options: IndexedDbCacheOptions): Promise<IndexedDbCache> {
  return IndexedDbCache.open(options);
}

/** A cache in memory with the same LRU rule, for tests and for places without IndexedDB. */
export class MemoryCache implements ResourceCache {
  private readonly entries = new Map<string, Uint8Array>();
  private total = 0;

  constructor(readonly budgetBytes: number) {}

  get bytes(): number {
    return this.total;
  }

  async getMany(keys: readonly string[]): Promise<(Uint8Array | undefined)[]> {
    return keys.map((key) => {
      const value = this.entries.get(key);
      if (value !== undefined) {
        // Map order is insertion order: re-inserting makes it the newest.
        this.entries.delete(key);
        this.entries.set(key, value);
      }
      return value;
    });
  }

  async putMany(entries: ReadonlyArray<readonly [string, Uint8Array]>): Promise<void> {
    for (const [key, value] of entries) {
      if (value.length > this.budgetBytes) continue;
      const old = this.entries.get(key);
      if (old !== undefined) this.entries.delete(key);
      else this.total += value.length;
      this.entries.set(key, old ?? value.slice());
    }
    for (const [key, value] of this.entries) {
      if (this.total <= this.budgetBytes) break;
      this.entries.delete(key);
      this.total -= value.length;
    }
  }
}
