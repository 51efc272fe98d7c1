import type * as Fzstd from "fzstd";

import { concat } from "./concat.js";

// fzstd, resolved where the runtime resolves bare names (Node, a bundler, a
// page's import map). A Worker loaded without a bundler sees no import map:
// its entry hands the module over with useZstdModule.
let fzstd: Pick<typeof Fzstd, "Decompress"> | undefined = await import("fzstd").catch(() => undefined);

/** The zstd decoder to use where `import("fzstd")` cannot be resolved. */
export function useZstdModule(module: Pick<typeof Fzstd, "Decompress">): void {
  fzstd = module;
}

// zstd's densest encoding is an RLE block: 4 bytes that stand for at most
// 128 KiB. No stored bytes can decode to more than this many times their own
// length, so nothing larger is ever allocated for them.
export const MAX_ZSTD_EXPANSION = 32768;

// The largest window the decoder allocates whatever the output bound: the
// smallest window a frame may declare is 1 KiB, and frames the bake writes
// for small entries declare windows up to 1 MiB.
const WINDOW_FLOOR = 1 << 20;

/**
 * Decodes stored bytes holding zstd frames into at most `capacity` bytes.
 * Returns undefined when the data is not valid zstd or would decode to more
 * than `capacity` (or than {@link MAX_ZSTD_EXPANSION} times its length); the
 * caller compares the length of what comes back with the size it expects.
 * Every frame header is checked before the decoder allocates: a declared
 * content size beyond the bound is refused, and so is a window larger than
 * the bound could need.
 */
export function decompressZstd(stored: Uint8Array, capacity: number): Uint8Array | undefined {
  const limit = Math.min(capacity, MAX_ZSTD_EXPANSION * stored.length);
  if (!framesFit(stored, limit)) return undefined;
  const chunks: Uint8Array[] = [];
  let produced = 0;
  let overrun = false;
  if (!fzstd) throw new Error('the zstd decoder is not loaded: "fzstd" cannot be resolved here');
  const decoder = new fzstd.Decompress((chunk) => {
    produced += chunk.length;
    if (produced > limit) overrun = true;
    else if (chunk.length > 0) chunks.push(chunk.slice());
  });
  try {
    if (stored.length > 0) decoder.push(stored, true);
  } catch {
    return undefined;
  }
  if (overrun) return undefined;
  return concat(chunks, produced);
}

// Walks the frames of `stored` by their headers and block headers alone, and
// says whether each one's declared content size and window fit `limit`.
function framesFit(stored: Uint8Array, limit: number): boolean {
  let declared = 0;
  let pos = 0;
  while (pos < stored.length) {
    if (stored.length - pos < 4) return false;
    const magic =
      (stored[pos]! | (stored[pos + 1]! << 8) | (stored[pos + 2]! << 16) | (stored[pos + 3]! << 24)) >>> 0;
    if ((magic & 0xfffffff0) === 0x184d2a50) {
      // A skippable frame: its length, then that many bytes.
      if (stored.length - pos < 8) return false;
      const length =
        (stored[pos + 4]! | (stored[pos + 5]! << 8) | (stored[pos + 6]! << 16) | (stored[pos + 7]! << 24)) >>> 0;
      pos += 8 + length;
      continue;
    }
    if (magic !== 0xfd2fb528) return false;
    const header = frameHeader(stored, pos + 4);
    if (!header) return false;
    if (header.contentSize !== undefined) {
      declared += header.contentSize;
      if (declared > limit) return false;
    }
    if (header.window > Math.max(limit, WINDOW_FLOOR)) return false;
    pos = header.end;
    // The blocks: a 3-byte header each, the last one flagged.
    for (;;) {
      if (stored.length - pos < 3) return false;
      const b = stored[pos]! | (stored[pos + 1]! << 8) | (stored[pos + 2]! << 16);
      const type = (b >> 1) & 3;
      const size = b >>> 3;
      if (type === 3) return false;
      pos += 3 + (type === 1 ? 1 : size);
      if (b & 1) break;
    }
    if (header.checksum) pos += 4;
  }
  return pos === stored.length;
}

interface FrameHeader {
  contentSize: number | undefined;
  window: number;
  checksum: boolean;
  end: number;
}

function frameHeader(bytes: Uint8Array, pos: number): FrameHeader | undefined {
  const descriptor = bytes[pos];
  if (descriptor === undefined || descriptor & 0x08) return undefined;
  const sizeFlag = descriptor >> 6;
  const singleSegment = (descriptor >> 5) & 1;
  const dictionaryBytes = [0, 1, 2, 4][descriptor & 3]!;
  const sizeBytes = sizeFlag === 0 ? singleSegment : 1 << sizeFlag;
  const windowAt = pos + 1;
  const sizeAt = windowAt + (singleSegment ? 0 : 1) + dictionaryBytes;
  const end = sizeAt + sizeBytes;
  if (end > bytes.length) return undefined;
  let contentSize: number | undefined;
  if (sizeBytes > 0) {
    contentSize = 0;
    for (let i = sizeBytes - 1; i >= 0; i--) contentSize = contentSize * 256 + bytes[sizeAt + i]!;
    if (sizeBytes === 2) contentSize += 256;
  }
  let window: number;
  if (singleSegment) {
    window = contentSize ?? 0;
  } else {
    const w = bytes[windowAt]!;
    const base = 2 ** (10 + (w >> 3));
    window = base + (base / 8) * (w & 7);
  }
  return { contentSize, window, checksum: ((descriptor >> 2) & 1) === 1, end };
}
