import { ReadFailure } from "./byte_reader.js";
import { CATALOG_HEADER_SIZE, readCatalogFrame } from "./catalog_frame.js";
import { malformed } from "./errors.js";
import { hex8 } from "./hex.js";
import { readLeb128 } from "./leb128.js";

/** A one-byte delta, the digest and a one-byte size: the smallest entry. */
export const MIN_CATALOG_ENTRY_SIZE = 1 + 16 + 1;
export { CATALOG_FLAG_FULL_SHA256 } from "./catalog_frame.js";
const PLATFORM_LE = new Uint8Array(Uint32Array.of(1).buffer)[0] === 1;

/** One resource of a namespace catalog. */
export interface CatalogEntry {
  fileId: number;
  /** The first 16 bytes of the SHA-256 of the resource's bytes. */
  digest: Uint8Array;
  size: number;
}

/**
 * A decoded namespace catalog, held column by column: file ids ascending, the
 * 16-byte digests back to back, the sizes. `find` is a binary search.
 */
export class Catalog {
  readonly flags: number;
  readonly fileIds: Uint32Array;
  readonly digests: Uint8Array;
  readonly sizes: Float64Array;

  constructor(flags: number, fileIds: Uint32Array, digests: Uint8Array, sizes: Float64Array) {
    this.flags = flags;
    this.fileIds = fileIds;
    this.digests = digests;
    this.sizes = sizes;
  }

  get length(): number {
    return this.fileIds.length;
  }

  entry(index: number): CatalogEntry {
    return {
      fileId: this.fileIds[index]!,
      digest: this.digests.subarray(index * 16, index * 16 + 16),
      size: this.sizes[index]!,
    };
  }

  /** The position of the first entry with `fileId`, or -1. */
  indexOf(fileId: number): number {
    return indexOfFileId(this.fileIds, fileId);
  }

  /** The entry with `fileId` (the first, should the id repeat), or undefined. */
  find(fileId: number): CatalogEntry | undefined {
    const at = this.indexOf(fileId);
    return at < 0 ? undefined : this.entry(at);
  }

  *entries(): IterableIterator<CatalogEntry> {
    for (let i = 0; i < this.length; i++) yield this.entry(i);
  }
}

/** The position of the first of ascending `ids` that is `fileId`, or -1. */
export function indexOfFileId(ids: Uint32Array, fileId: number): number {
  let lo = 0;
  let hi = ids.length;
  while (lo < hi) {
    const mid = (lo + hi) >>> 1;
    if (ids[mid]! < fileId) lo = mid + 1;
    else hi = mid;
  }
  return lo < ids.length && ids[lo] === fileId ? lo : -1;
}

/**
 * Decodes a whole catalog file with the checks of the C++ reader, in its
 * order: length, magic, trailer, version, CRC-32, flags, an entry count the
 * bytes can back (checked before anything is allocated for it), entries that
 * end exactly with the body. Throws a `malformed` MosaicorError saying why.
 * Sizes above 2^53 - 1 are refused: no resource that large can be fetched.
 */
export function decodeCatalog(file: Uint8Array): Catalog {
  const { count, bodyEnd } = readCatalogFrame(file, 1, MIN_CATALOG_ENTRY_SIZE);
  try {
    return decodeEntries(file, 0, count, bodyEnd);
  } catch (e) {
    if (e instanceof ReadFailure) throw malformed(`malformed entries: ${e.toString()}`);
    throw e;
  }
}

// Where the last leb128At ended, and the value it found too wide for a
// number: returning them in an object would cost an allocation per field.
let lebEnd = 0;
let lebWide = 0n;

// A LEB128 value at `pos` as a number, or -1 when it needs more than 53 bits
// (then `lebWide` holds it). Values of up to seven bytes, all a catalog
// normally holds, are read here without a call.
function leb128At(file: Uint8Array, pos: number, limit: number): number {
  let value = 0;
  let scale = 1;
  for (let i = pos; i < limit && i - pos < 7; i++) {
    const byte = file[i]!;
    value += (byte & 0x7f) * scale;
    if (byte < 0x80) {
      lebEnd = i + 1;
      return value;
    }
    scale *= 128;
  }
  const read = readLeb128(file, pos, limit);
  lebEnd = read.end;
  if (typeof read.value === "number") return read.value;
  lebWide = read.value;
  return -1;
}

function decodeEntries(file: Uint8Array, flags: number, count: number, bodyEnd: number): Catalog {
  const fileIds = new Uint32Array(count);
  const digests = new Uint8Array(count * 16);
  // Digests are copied a word at a time, read in the platform's own byte
  // order so that the bytes land as they were.
  const digestWords = new Uint32Array(digests.buffer);
  const view = new DataView(file.buffer, file.byteOffset, file.byteLength);
  const sizes = new Float64Array(count);
  let pos = CATALOG_HEADER_SIZE;
  let previous = 0;
  let index = 0;
  let fieldName = "file_id_delta";
  let oversize: ReadFailure | undefined;
  try {
    for (; index < count; index++) {
      fieldName = "file_id_delta";
      const delta = leb128At(file, pos, bodyEnd);
      pos = lebEnd;
      if (delta < 0 || delta > 0xffffffff - previous) {
        throw new EntryFailure(
          new ReadFailure(`file id delta ${delta < 0 ? lebWide : delta} after 0x${hex8(previous)} goes past 0xFFFFFFFF`, pos),
        );
      }
      fieldName = "digest";
      if (bodyEnd - pos < 16) throw new ReadFailure("failed to fill whole buffer");
      const w = index * 4;
      digestWords[w] = view.getUint32(pos, PLATFORM_LE);
      digestWords[w + 1] = view.getUint32(pos + 4, PLATFORM_LE);
      digestWords[w + 2] = view.getUint32(pos + 8, PLATFORM_LE);
      digestWords[w + 3] = view.getUint32(pos + 12, PLATFORM_LE);
      pos += 16;
      fieldName = "size";
      let size = leb128At(file, pos, bodyEnd);
      pos = lebEnd;
      // Refused only once the layout is known to be whole, so that a damaged
      // layout is reported as the C++ reader reports it.
      if (size < 0) {
        oversize ??= new ReadFailure(`size ${lebWide} is above the largest this reader accepts (2^53 - 1)`, pos);
        size = Number.MAX_VALUE;
      }
      previous += delta;
      fileIds[index] = previous;
      sizes[index] = size;
    }
  } catch (e) {
    if (e instanceof EntryFailure) {
      e.failure.frames.push("While parsing field 'entries' in NamespaceCatalog");
      throw e.failure;
    }
    if (!(e instanceof ReadFailure)) throw e;
    e.frames.push(`While parsing field '${fieldName}' in CatalogEntry`);
    e.frames.push("While parsing field 'entries' in NamespaceCatalog");
    throw e;
  }
  if (pos !== bodyEnd) {
    throw new ReadFailure(`${bodyEnd - pos} bytes follow the last of ${count} entries`, pos);
  }
  if (oversize) {
    oversize.frames.push("While parsing field 'size' in CatalogEntry", "While parsing field 'entries' in NamespaceCatalog");
    throw oversize;
  }
  return new Catalog(flags, fileIds, digests, sizes);
}

// A failure the entry raises itself, not inside one of its fields.
class EntryFailure extends Error {
  constructor(readonly failure: ReadFailure) {
    super(failure.message);
  }
}
