import { isAscii, ReadFailure } from "./byte_reader.js";
import { indexOfFileId } from "./catalog.js";
import { crc32 } from "./crc32.js";
import { malformed } from "./errors.js";
import { crcHex, hex8 } from "./hex.js";
import { readLeb128 } from "./leb128.js";

const HEADER_SIZE = 16;
const TAIL_SIZE = 8;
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
  const minimum = HEADER_SIZE + TAIL_SIZE;
  if (file.length < minimum) {
    throw malformed(`truncated: ${file.length} bytes, but a catalog holds at least ${minimum} (header, CRC-32 and trailer)`);
  }
  if (!isAscii(file.subarray(0, 4), "QMNS")) {
    throw malformed('not a namespace catalog: it does not begin with "QMNS"');
  }
  if (!isAscii(file.subarray(file.length - 4), "SNMQ")) {
    throw malformed('truncated or damaged: it does not end with "SNMQ"');
  }
  const view = new DataView(file.buffer, file.byteOffset, file.byteLength);
  const bodyEnd = file.length - TAIL_SIZE;
  const version = file[4]!;
  if (version !== 2) throw malformed(`unsupported catalog version ${version}; this reader knows version 2`);
  const computed = crc32(file.subarray(0, bodyEnd));
  const stored = view.getUint32(bodyEnd, true);
  if (computed !== stored) {
    throw malformed(`damaged: the CRC-32 of its ${bodyEnd} body bytes is 0x${crcHex(computed)}, but the file stores 0x${crcHex(stored)}`);
  }
  const flags = file[5]!;
  if (flags !== 0) throw malformed(`unknown flags 0x${flags.toString(16).padStart(2, "0")}`);
  const count = view.getUint32(8, true);
  const packCount = view.getUint32(12, true);
  const entryBytes = bodyEnd - HEADER_SIZE;
  if (count > Math.floor(entryBytes / MIN_PACKED_ENTRY_SIZE)) {
    throw malformed(
      `entry count ${count} needs at least ${count * MIN_PACKED_ENTRY_SIZE} bytes of entries, but the file holds ${entryBytes}`,
    );
  }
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
  let pos = HEADER_SIZE;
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
