import { ReadFailure } from "./byte_reader.js";
import { malformed } from "./errors.js";
import { readLeb128 } from "./leb128.js";
import { checkEntryClaims, MAX_PACK_ENTRY_SIZE } from "./pack.js";

/**
 * Schema 3, catalog version 3 (docs/index-format.md): the index head names
 * id pages, id pages name closure pages, and the delta names page patches;
 * every page and patch is an entry of an index pack, read by its range and
 * verified by the digest its parent gives.
 */
export const INDEX_HEAD_MAGIC = "QMXH";
export const INDEX_PAGE_MAGIC = "QMXP";
export const INDEX_DELTA_MAGIC = "QMXD";
export const PAGE_PATCH_MAGIC = "QMXQ";
const INDEX_FORMAT_VERSION = 1;
const MAX_LABEL_SIZE = 32;
/** The namespace whose id pages name the closure pages of what a landblock places. */
export const LANDBLOCK_RECORDS_LABEL = "eor/cell";

export const PAGE_KIND_ID = 1;
export const PAGE_KIND_CLOSURE = 2;

/** Where a page or a resource lies: a pack of the object's own pack table, and how it is stored. */
export interface PackPlace {
  pack: number;
  offset: number;
  storedLength: number;
  size: number;
  /** 0 raw, 1 zstd. */
  codec: number;
}

/** A page or patch as its parent names it. */
export interface PageRef {
  digest: Uint8Array;
  place: PackPlace;
}

export interface IndexEntry {
  fileId: number;
  digest: Uint8Array;
  place: PackPlace;
}

export interface IndexPage {
  kind: number;
  label: string;
  /** Closure pages: the model whose visual closure the page lists. */
  model: number;
  packs: Uint8Array[];
  /** Ascending by file id, at least one. */
  entries: IndexEntry[];
  /** Id pages: per entry that places models, their closure pages. */
  closures: Array<{ entry: number; pages: PageRef[] }>;
}

export interface HeadNamespace {
  label: string;
  pages: Array<{ firstId: number; page: PageRef }>;
}

export interface IndexHead {
  packs: Uint8Array[];
  /** Ascending by label bytes. */
  namespaces: HeadNamespace[];
}

// The least bytes each element takes, so that a count is checked against
// what is left before anything is read.
const MIN_PLACE_SIZE = 4;
export const MIN_REF_SIZE = 16 + MIN_PLACE_SIZE;
const MIN_ENTRY_SIZE = 1 + MIN_REF_SIZE;
const MIN_LISTING_SIZE = 1 + MIN_REF_SIZE;
const MIN_CLOSURES_SIZE = 2 + MIN_REF_SIZE;
const MIN_NAMESPACE_SIZE = 4 + MIN_LISTING_SIZE;

/** @internal A cursor over one index object, failing with the field it was in. */
export class IndexCursor {
  position = 0;
  constructor(readonly bytes: Uint8Array) {}

  get remaining(): number {
    return this.bytes.length - this.position;
  }

  fail(text: string): never {
    throw new ReadFailure(text, this.position);
  }

  number(limit = Number.MAX_SAFE_INTEGER): number {
    const { value, end } = readLeb128(this.bytes, this.position, this.bytes.length);
    if (typeof value === "bigint" || value > limit) this.fail(`${value} does not fit in ${limit === 0xffffffff ? "32 bits" : "this reader"}`);
    this.position = end;
    return value as number;
  }

  count(minSize: number): number {
    const count = this.number();
    if (count > Math.floor(this.remaining / minSize)) {
      this.fail(`${count} elements of at least ${minSize} bytes each do not fit the ${this.remaining} bytes left`);
    }
    return count;
  }

  take(length: number): Uint8Array {
    if (length > this.remaining) this.fail("failed to fill whole buffer");
    const at = this.position;
    this.position += length;
    return this.bytes.subarray(at, at + length);
  }

  header(magic: string): number {
    const found = this.take(4);
    if (!found.every((b, i) => b === magic.charCodeAt(i))) {
      this.fail(`it begins with ${Array.from(found, (b) => b.toString(16).padStart(2, "0")).join(" ")} instead of "${magic}"`);
    }
    const version = this.take(1)[0]!;
    if (version !== INDEX_FORMAT_VERSION) {
      this.fail(`unsupported index format version ${version}; this reader knows version ${INDEX_FORMAT_VERSION}`);
    }
    const fourth = this.take(1)[0]!;
    const reserved = this.take(2);
    if (reserved[0] !== 0 || reserved[1] !== 0) this.fail("reserved bytes are not zero");
    return fourth;
  }

  packs(): Uint8Array[] {
    const count = this.count(16);
    return Array.from({ length: count }, () => this.take(16));
  }

  place(packCount: number): PackPlace {
    const pack = this.number(0xffffffff);
    const offset = this.number();
    const stored = this.number();
    const size = this.number();
    if (pack >= packCount) this.fail(`pack ${pack} is not in the pack table of ${packCount}`);
    const place = { pack, offset, storedLength: stored === 0 ? size : stored, size, codec: stored === 0 ? 0 : 1 };
    try {
      checkEntryClaims(place.size, place.storedLength);
    } catch (e) {
      this.fail((e as Error).message);
    }
    if (offset < 8) this.fail(`offset ${offset} lies in the pack's header`);
    return place;
  }

  ref(packCount: number): PageRef {
    return { digest: this.take(16), place: this.place(packCount) };
  }

  label(): string {
    const length = this.number();
    if (length === 0 || length > MAX_LABEL_SIZE) this.fail(`a namespace label has 1 to ${MAX_LABEL_SIZE} bytes, not ${length}`);
    const bytes = this.take(length);
    if (bytes.includes(0)) this.fail("a namespace label holds no zero byte");
    return new TextDecoder().decode(bytes);
  }

  /** A value of a strictly ascending sequence written as deltas, the first from 0. */
  ascending(previous: number | undefined, limit: number): number {
    const delta = this.number();
    if (previous !== undefined && delta === 0) this.fail(`${previous} again: values must ascend`);
    const value = (previous ?? 0) + delta;
    if (value > limit) this.fail(`delta ${delta} after ${previous ?? 0} passes ${limit}`);
    return value;
  }
}

/**
 * Decodes a whole index object with `read`, refusing one larger than an
 * index object may be or with bytes left over; failures are `malformed`
 * errors naming `what`.
 */
export function decodeWhole<T>(bytes: Uint8Array, what: string, read: (c: IndexCursor) => T): T {
  if (bytes.length > MAX_PACK_ENTRY_SIZE) {
    throw malformed(`${what}: ${bytes.length} bytes, more than the ${MAX_PACK_ENTRY_SIZE} an index object may have`);
  }
  const cursor = new IndexCursor(bytes);
  let value: T;
  try {
    value = read(cursor);
  } catch (e) {
    if (e instanceof ReadFailure) throw malformed(`${what}: ${e.toString()}`);
    throw e;
  }
  if (cursor.remaining !== 0) throw malformed(`${what}: ${cursor.remaining} bytes follow its end`);
  return value;
}

export function decodeIndexHead(bytes: Uint8Array): IndexHead {
  return decodeWhole(bytes, "index head", (c) => {
    if (c.header(INDEX_HEAD_MAGIC) !== 0) c.fail("unknown flags");
    const packs = c.packs();
    const namespaces: HeadNamespace[] = [];
    for (let n = c.count(MIN_NAMESPACE_SIZE); n > 0; n--) {
      const label = c.label();
      if (c.number() === 0) c.fail("the bound modulus is at least 1");
      const count = c.count(MIN_LISTING_SIZE);
      if (count === 0) c.fail("a namespace has at least one page");
      const pages: HeadNamespace["pages"] = [];
      let first: number | undefined;
      for (let i = 0; i < count; i++) {
        first = c.ascending(first, 0xffffffff);
        pages.push({ firstId: first, page: c.ref(packs.length) });
      }
      const previous = namespaces.at(-1);
      if (previous && compareBytes(previous.label, label) >= 0) c.fail(`namespace "${label}" follows "${previous.label}": labels must ascend`);
      namespaces.push({ label, pages });
    }
    return { packs, namespaces };
  });
}

export function decodeIndexPage(bytes: Uint8Array): IndexPage {
  return decodeWhole(bytes, "index page", (c) => {
    const kind = c.header(INDEX_PAGE_MAGIC);
    if (kind !== PAGE_KIND_ID && kind !== PAGE_KIND_CLOSURE) c.fail(`unknown page kind ${kind}`);
    const label = c.label();
    const model = kind === PAGE_KIND_CLOSURE ? c.number(0xffffffff) : 0;
    const packs = c.packs();
    const count = c.count(MIN_ENTRY_SIZE);
    if (count === 0) c.fail("a page lists at least one entry");
    const entries: IndexEntry[] = [];
    let id: number | undefined;
    for (let i = 0; i < count; i++) {
      id = c.ascending(id, 0xffffffff);
      entries.push({ fileId: id, digest: c.take(16), place: c.place(packs.length) });
    }
    const closures: IndexPage["closures"] = [];
    if (kind === PAGE_KIND_ID) {
      let entry: number | undefined;
      for (let n = c.count(MIN_CLOSURES_SIZE); n > 0; n--) {
        entry = c.ascending(entry, entries.length - 1);
        const pages = c.count(MIN_REF_SIZE);
        if (pages === 0) c.fail("a closure list names at least one page");
        closures.push({ entry, pages: Array.from({ length: pages }, () => c.ref(packs.length)) });
      }
    }
    return { kind, label, model, packs, entries, closures };
  });
}

/** The head's page that would hold (`label`, `fileId`): the last whose first id is at most `fileId`. */
export function findPage(head: IndexHead, label: string, fileId: number): PageRef | undefined {
  const ns = head.namespaces.find((n) => n.label === label);
  if (!ns) return undefined;
  let low = 0;
  let high = ns.pages.length;
  while (low < high) {
    const mid = (low + high) >>> 1;
    if (ns.pages[mid]!.firstId <= fileId) low = mid + 1;
    else high = mid;
  }
  return low === 0 ? undefined : ns.pages[low - 1]!.page;
}

/** The entry of `page` with `fileId`, or undefined. */
export function findEntry(page: IndexPage, fileId: number): IndexEntry | undefined {
  let low = 0;
  let high = page.entries.length;
  while (low < high) {
    const mid = (low + high) >>> 1;
    if (page.entries[mid]!.fileId < fileId) low = mid + 1;
    else high = mid;
  }
  const entry = page.entries[low];
  return entry?.fileId === fileId ? entry : undefined;
}

function compareBytes(a: string, b: string): number {
  const x = new TextEncoder().encode(a);
  const y = new TextEncoder().encode(b);
  for (let i = 0; i < Math.min(x.length, y.length); i++) if (x[i] !== y[i]) return x[i]! - y[i]!;
  return x.length - y.length;
}
