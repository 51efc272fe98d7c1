// Archives laid out by hand, as the C++ tests' QmaFileBuilder lays them out,
// for the malformed cases that no writer produces.
import type { QmaEntry } from "../../src/qma.js";

export const QMA_HEADER_SIZE = 24;

export class Writer {
  private parts: Uint8Array[] = [];
  u8(v: number) {
    this.parts.push(Uint8Array.of(v & 0xff));
    return this;
  }
  u16(v: number) {
    return this.u8(v).u8(v >>> 8);
  }
  u32(v: number) {
    return this.u16(v & 0xffff).u16(v >>> 16);
  }
  u64(v: bigint) {
    return this.u32(Number(v & 0xffffffffn)).u32(Number(v >> 32n));
  }
  leb128(v: number | bigint) {
    let x = BigInt(v);
    while (x > 127n) {
      this.u8(Number(x & 0x7fn) | 0x80);
      x >>= 7n;
    }
    return this.u8(Number(x));
  }
  bytes(b: ArrayLike<number>) {
    this.parts.push(Uint8Array.from(b));
    return this;
  }
  text(s: string) {
    return this.bytes(new TextEncoder().encode(s));
  }
  zeros(n: number) {
    return this.bytes(new Uint8Array(n));
  }
  take(): Uint8Array {
    const out = new Uint8Array(this.parts.reduce((n, p) => n + p.length, 0));
    let at = 0;
    for (const p of this.parts) {
      out.set(p, at);
      at += p.length;
    }
    return out;
  }
}

export function text(s: string): Uint8Array {
  return new TextEncoder().encode(s);
}

export function namespaceBytes(label: string): Uint8Array {
  const out = new Uint8Array(32);
  out.set(text(label).subarray(0, 32));
  return out;
}

/**
 * A zstd frame holding `data` in raw blocks (or one RLE block when every byte
 * is the same), with or without its content size: valid zstd that needs no
 * encoder.
 */
export function zstdFrame(data: Uint8Array, declareSize: boolean): Uint8Array {
  const w = new Writer().u32(0xfd2fb528);
  if (declareSize) {
    // Single segment, content size in 4 bytes.
    w.u8(0b1010_0000).u32(data.length);
  } else {
    // A window descriptor of 2^(10 + 7) = 128 KiB, no content size.
    w.u8(0).u8(7 << 3);
  }
  const rle = data.length > 1 && data.every((b) => b === data[0]);
  if (rle && data.length <= 1 << 17) {
    w.u8(1 | (1 << 1) | ((data.length & 0x1f) << 3)).u16(data.length >>> 5).u8(data[0]!);
    return w.take();
  }
  let at = 0;
  do {
    const size = Math.min(data.length - at, 1 << 17);
    const last = at + size === data.length ? 1 : 0;
    w.u8(last | ((size & 0x1f) << 3)).u16(size >>> 5).bytes(data.subarray(at, at + size));
    at += size;
  } while (at < data.length);
  return w.take();
}

export function span(label: string, startIndex: number, entryCount: number) {
  return { stored: namespaceBytes(label), startIndex, entryCount };
}

type Span = ReturnType<typeof span>;

export class QmaFileBuilder {
  readonly entries: QmaEntry[] = [];
  header: { magic?: Uint8Array; version?: number; entryCount?: number; indexOffset?: bigint; metadataSize?: number } = {};
  private data: Uint8Array[] = [];
  private dataLength = 0;
  private spans: Span[] | undefined;
  private metadataBlock: Uint8Array | undefined;

  addStored(label: string, fileId: number, stored: Uint8Array, flags = 0): QmaEntry {
    const entry: QmaEntry = {
      namespaceBytes: namespaceBytes(label),
      fileId,
      typeId: 0,
      offset: BigInt(QMA_HEADER_SIZE + this.dataLength),
      size: stored.length,
      compSize: stored.length,
      flags,
    };
    this.entries.push(entry);
    this.data.push(stored.slice());
    this.dataLength += stored.length;
    return entry;
  }

  addCompressed(label: string, fileId: number, data: Uint8Array, declareSize = true): QmaEntry {
    const entry = this.addStored(label, fileId, zstdFrame(data, declareSize), 1);
    entry.size = data.length;
    return entry;
  }

  setSpans(spans: Span[]) {
    this.spans = spans;
    return this;
  }

  setMetadataBlock(block: Uint8Array) {
    this.metadataBlock = block;
    return this;
  }

  private derivedSpans(): Span[] {
    const spans: Span[] = [];
    this.entries.forEach((e, i) => {
      const last = spans[spans.length - 1];
      if (!last || !last.stored.every((b, k) => b === e.namespaceBytes[k])) {
        spans.push({ stored: e.namespaceBytes, startIndex: i, entryCount: 0 });
      }
      spans[spans.length - 1]!.entryCount++;
    });
    return spans;
  }

  build(): Uint8Array {
    const spans = this.spans ?? this.derivedSpans();
    const metadataSize = this.metadataBlock ? this.metadataBlock.length : 4 + 40 * spans.length;
    const indexOffset = BigInt(QMA_HEADER_SIZE + this.dataLength + metadataSize);
    const w = new Writer()
      .bytes(this.header.magic ?? [0x51, 0x4d, 0x41, 0])
      .u32(this.header.version ?? 2)
      .u32(this.header.entryCount ?? this.entries.length)
      .u64(this.header.indexOffset ?? indexOffset)
      .u32(this.header.metadataSize ?? metadataSize);
    for (const d of this.data) w.bytes(d);
    if (this.metadataBlock) {
      w.bytes(this.metadataBlock);
    } else {
      w.u32(spans.length);
      for (const s of spans) w.bytes(s.stored).u32(s.startIndex).u32(s.entryCount);
    }
    for (const e of this.entries) {
      w.bytes(e.namespaceBytes).u32(e.fileId).u32(e.typeId).u64(e.offset).u32(e.size).u32(e.compSize).u8(e.flags).u8(0).u16(0);
    }
    return w.take();
  }
}

/** A bare header. */
export function header(entryCount: number, indexOffset: bigint, metadataSize: number, version = 2, magic = [0x51, 0x4d, 0x41, 0]) {
  return new Writer().bytes(magic).u32(version).u32(entryCount).u64(indexOffset).u32(metadataSize).take();
}
