import { ReadFailure } from "./byte_reader.js";
import { indexOfFileId } from "./catalog.js";
import { CATALOG_HEADER_SIZE, readCatalogFrame } from "./catalog_frame.js";
import { malformed } from "./errors.js";
import { hex8 } from "./hex.js";
import { readLeb128 } from "./leb128.js";

/** Five one-byte numbers, the digest and the codec: the smallest entry. */
export const MIN_PACKED_ENTRY_SIZE = 5 + 16 + 1;

/** How a pack stores an entry: its bytes as they are, or one zstd frame. */
export const CODEC_RAW = 0;
export const CODEC_ZSTD = 1;

/** One resource of a schema 3 namespace: what it is, and where its stored bytes lie. */
export interface PackedCatalogEntry {
  fileId: number;
  /** The first 16 bytes of the SHA-256 of the uncompressed bytes. */
  digest: Uint8Array;
  size: number;
  /** An index into the manifest's `packs`. */
  pack: number;
  offset: number;
  storedLength: number;
  codec: number;
}

/** A decoded catalog version 2, column by column, file ids ascending. */
export class PackedCatalog {
  constructor(
    readonly packCount: number,
    readonly fileIds: Uint32Array,
    readonly digests: Uint8Array,
    readonly sizes: Float64Array,
    readonly packs: Uint32Array,
    readonly offsets: Float64Array,
    readonly storedLengths: Float64Array,
    readonly codecs: Uint8Array,
  ) {}

  get length(): number {
    return this.fileIds.length;
  }

  entry(index: number): PackedCatalogEntry {
    return {
      fileId: this.fileIds[index]!,
      digest: this.digests.subarray(index * 16, index * 16 + 16),
      size: this.sizes[index]!,
      pack: this.packs[index]!,
      offset: this.offsets[index]!,
      storedLength: this.storedLengths[index]!,
      codec: this.codecs[index]!,
    };
  }

  /** The position of the entry with `fileId`, or -1. */
  indexOf(fileId: number): number {
    return indexOfFileId(this.fileIds, fileId);
  }

  find(fileId: number): PackedCatalogEntry | undefined {
    const at = this.indexOf(fileId);
    return at < 0 ? undefined : this.entry(at);
  }

  *entries(): IterableIterator<PackedCatalogEntry> {
    for (let i = 0; i < this.length; i++) yield this.entry(i);
  }
}

/**
 * Decodes a whole catalog version 2 with the C++ reader's checks in its
 * order: length, magic, trailer, version, CRC-32, flags, then an entry count
 * the bytes can back before the columns are allocated; per entry a pack
 * number below the pack count, a known codec, sizes within 32 bits, a raw
 * entry stored at its own size; no bytes after the last entry. Offsets past
 * 2^53 - 1 are refused: no pack that large can be read.
 */
export function decodePackedCatalog(file: Uint8Array): PackedCatalog {
  const { count, headerWord: packCount, bodyEnd } = readCatalogFrame(file, 2, MIN_PACKED_ENTRY_SIZE);
  const c = new PackedCatalog(
    packCount,
    new Uint32Array(count),
    new Uint8Array(count * 16),
    new Float64Array(count),
    new Uint32Array(count),
    new Float64Array(count),
    new Float64Array(count),
    new Uint8Array(count),
  );
  let pos = CATALOG_HEADER_SIZE;
  let previous = 0;
  for (let i = 0; i < count; i++) {
    const number = (name: string): number | bigint => {
      try {
        const read = readLeb128(file, pos, bodyEnd);
        pos = read.end;
        return read.value;
      } catch (e) {
        if (e instanceof ReadFailure) throw malformed(`entry ${i}: field '${name}': ${e.toString()}`);
        throw e;
      }
    };
    const delta = number("file_id_delta");
    if (typeof delta !== "number" || delta > 0xffffffff - previous) {
      throw malformed(`entry ${i}: file id delta ${delta} after 0x${hex8(previous)} goes past 0xFFFFFFFF`);
    }
    if (bodyEnd - pos < 16) throw malformed(`entry ${i}: field 'digest': failed to fill whole buffer`);
    c.digests.set(file.subarray(pos, pos + 16), i * 16);
    pos += 16;
    const size = number("size");
    const pack = number("pack");
    const offset = number("offset");
    const storedLength = number("stored_length");
    if (pos >= bodyEnd) throw malformed(`entry ${i}: field 'codec': failed to fill whole buffer`);
    const codec = file[pos++]!;
    if (pack >= packCount) throw malformed(`entry ${i}: pack ${pack} is not below the pack count ${packCount}`);
    if (codec > CODEC_ZSTD) throw malformed(`entry ${i}: unknown codec ${codec}`);
    if (
      typeof size !== "number" || size > 0xffffffff ||
      typeof storedLength !== "number" || storedLength > 0xffffffff ||
      typeof offset !== "number" || offset + storedLength > Number.MAX_SAFE_INTEGER
    ) {
      throw malformed(`entry ${i}: size ${size} or range ${offset}+${storedLength} out of bounds`);
    }
    if (codec === CODEC_RAW && storedLength !== size) {
      throw malformed(`entry ${i}: raw, but ${storedLength} bytes stored for size ${size}`);
    }
    previous += delta;
    c.fileIds[i] = previous;
    c.sizes[i] = size;
    c.packs[i] = Number(pack);
    c.offsets[i] = offset;
    c.storedLengths[i] = storedLength;
    c.codecs[i] = codec;
  }
  if (pos !== bodyEnd) throw malformed(`${bodyEnd - pos} bytes follow the last of ${count} entries`);
  return c;
}
