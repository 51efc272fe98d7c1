import type { Subtle } from "./digest.js";
import { malformed, MosaicorError } from "./errors.js";
import { toHex } from "./hex.js";
import { decodeWhole, INDEX_DELTA_MAGIC, type IndexCursor, MIN_REF_SIZE, PAGE_PATCH_MAGIC, type PageRef } from "./index_pages.js";
import { MAX_PACK_ENTRY_SIZE } from "./pack.js";

/** Copies `length` bytes of the source from `sourceOffset`, or adds `bytes`. */
export type PatchOp = { copy: true; length: number; sourceOffset: number } | { copy: false; length: number; bytes: Uint8Array };

/** Turns the object whose digest is `source` into the one whose digest is `target` (16-byte digests). */
export interface IndexPatch {
  source: Uint8Array;
  target: Uint8Array;
  targetSize: number;
  ops: PatchOp[];
}

/** The delta of a release's index from the release before: the head's patch, and where each changed page's patch lies. */
export interface IndexDelta {
  head: IndexPatch;
  packs: Uint8Array[];
  /** Ascending by source digest. */
  pages: Array<{ source: Uint8Array; patch: PageRef }>;
}

const MIN_OP_SIZE = 2;
const MIN_PAGE_PATCH_SIZE = 16 + MIN_REF_SIZE;

function readPatch(c: IndexCursor): IndexPatch {
  const source = c.take(16);
  const target = c.take(16);
  const targetSize = c.number();
  if (targetSize > MAX_PACK_ENTRY_SIZE) c.fail(`a target of ${targetSize} bytes, more than the ${MAX_PACK_ENTRY_SIZE} an index object may have`);
  const ops: PatchOp[] = [];
  let left = targetSize;
  for (let n = c.count(MIN_OP_SIZE); n > 0; n--) {
    const word = c.number();
    const length = Math.floor(word / 2);
    if (length === 0) c.fail("an operation of no bytes");
    if (length > left) c.fail(`an operation of ${length} bytes where ${left} of the target are left`);
    ops.push(word % 2 === 0 ? { copy: true, length, sourceOffset: c.number() } : { copy: false, length, bytes: c.take(length) });
    left -= length;
  }
  if (left !== 0) c.fail(`the operations yield ${targetSize - left} bytes, not the target's ${targetSize}`);
  return { source, target, targetSize, ops };
}

export function decodeIndexDelta(bytes: Uint8Array): IndexDelta {
  return decodeWhole(bytes, "index delta", (c) => {
    if (c.header(INDEX_DELTA_MAGIC) !== 0) c.fail("unknown flags");
    const head = readPatch(c);
    const packs = c.packs();
    const pages: IndexDelta["pages"] = [];
    for (let n = c.count(MIN_PAGE_PATCH_SIZE); n > 0; n--) {
      const source = c.take(16);
      const previous = pages.at(-1);
      if (previous && toHex(previous.source) >= toHex(source)) {
        c.fail(`page patch ${pages.length} does not follow the one before by source: sources must ascend`);
      }
      pages.push({ source, patch: c.ref(packs.length) });
    }
    return { head, packs, pages };
  });
}

export function decodePagePatch(bytes: Uint8Array): IndexPatch {
  return decodeWhole(bytes, "page patch", (c) => {
    if (c.header(PAGE_PATCH_MAGIC) !== 0) c.fail("unknown flags");
    return readPatch(c);
  });
}

async function digest16(subtle: Subtle, bytes: Uint8Array): Promise<string> {
  return toHex(new Uint8Array(await subtle.digest("SHA-256", bytes as Uint8Array<ArrayBuffer>)).subarray(0, 16));
}

/**
 * The target of `patch` built from `source`, refused (an `integrity` error)
 * when the source is not the one the patch reads, a copy reaches past it,
 * or the result is not the target the patch names.
 */
export async function applyPatch(subtle: Subtle, patch: IndexPatch, source: Uint8Array): Promise<Uint8Array> {
  if ((await digest16(subtle, source)) !== toHex(patch.source)) {
    throw new MosaicorError("integrity", `the patch reads ${toHex(patch.source)}, not the object it was given`);
  }
  const out = new Uint8Array(patch.targetSize);
  let at = 0;
  for (const op of patch.ops) {
    if (op.copy) {
      if (op.sourceOffset + op.length > source.length) {
        throw malformed(`a copy of ${op.length} bytes from ${op.sourceOffset} passes the source's ${source.length}`);
      }
      out.set(source.subarray(op.sourceOffset, op.sourceOffset + op.length), at);
    } else {
      out.set(op.bytes, at);
    }
    at += op.length;
  }
  if ((await digest16(subtle, out)) !== toHex(patch.target)) {
    throw new MosaicorError("integrity", `the patch does not yield ${toHex(patch.target)}`);
  }
  return out;
}
