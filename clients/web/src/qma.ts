import { ByteReader, field, ReadFailure, record } from "./byte_reader.js";
import { MosaicorError } from "./errors.js";
import { hex8 } from "./hex.js";
import { compareBytes, NAMESPACE_SIZE, namespaceBytes, namespaceLabel, NamespaceError } from "./namespace.js";
import { decompressZstd } from "./zstd.js";

const HEADER_SIZE = 24;
const SPAN_RECORD_SIZE = 40;
const ENTRY_RECORD_SIZE = 60;
/** Flag bit 0: the stored bytes are one zstd frame. */
export const QMA_FLAG_COMPRESSED = 0x01;
/** Flag bit 2: the entry is passed over when a whole archive is read as an input bundle. */
export const QMA_FLAG_SKIP_ENUMERATION = 0x04;

/**
 * A failure of the archive reader. Its message is the C++ reader's displayed
 * text ("Corruption detected: …", "File ID 0000A9B4 not found in provider"),
 * so that both readers can be held to the same table of cases.
 */
export class QmaError extends MosaicorError {
  readonly notFound: boolean;
  constructor(message: string, notFound = false) {
    super(notFound ? "not-found" : "malformed", message);
    this.name = "QmaError";
    this.notFound = notFound;
  }
}

function corruption(text: string): QmaError {
  return new QmaError(`Corruption detected: ${text}`);
}

/** One span of the namespace metadata: the run of index records of one namespace. */
export interface QmaSpan {
  namespace: string;
  stored: Uint8Array;
  startIndex: number;
  entryCount: number;
}

/** One index record, as stored. */
export interface QmaEntry {
  /** The 32 stored namespace bytes; {@link QmaArchive.namespaceOf} checks and decodes them. */
  namespaceBytes: Uint8Array;
  fileId: number;
  typeId: number;
  offset: bigint;
  size: number;
  compSize: number;
  flags: number;
}

/** One span record at the reader's position; a cut record names its field. */
export function readSpan(r: ByteReader): { stored: Uint8Array; startIndex: number; entryCount: number } {
  const rec = "QmaNamespaceIndexEntry";
  return record(r, () => ({
    stored: field(r, rec, "namespace", () => r.slice(NAMESPACE_SIZE)),
    startIndex: field(r, rec, "start_index", () => r.u32()),
    entryCount: field(r, rec, "entry_count", () => r.u32()),
  }));
}

/** One index record at the reader's position; a cut record names its field. */
export function readEntry(r: ByteReader): QmaEntry {
  const rec = "QmaEntry";
  return record(r, () => {
    const entry: QmaEntry = {
      namespaceBytes: field(r, rec, "namespace", () => r.slice(NAMESPACE_SIZE)),
      fileId: field(r, rec, "file_id", () => r.u32()),
      typeId: field(r, rec, "type_id", () => r.u32()),
      offset: field(r, rec, "offset", () => r.u64()),
      size: field(r, rec, "size", () => r.u32()),
      compSize: field(r, rec, "comp_size", () => r.u32()),
      flags: field(r, rec, "flags", () => r.u8()),
    };
    field(r, rec, "storage_id", () => r.u8());
    field(r, rec, "reserved", () => r.u16());
    return entry;
  });
}

/**
 * A QMA archive held in memory (the boot pack is fetched whole). Opening runs
 * every structural check of the C++ reader in its order, before anything is
 * allocated for the counts the header gives; lookups are binary searches over
 * the spans and then the index, and decompress each zstd entry into exactly
 * its recorded size.
 */
export class QmaArchive {
  readonly bytes: Uint8Array;
  readonly entryCount: number;
  readonly indexOffset: number;
  readonly spans: readonly QmaSpan[];

  private constructor(bytes: Uint8Array, entryCount: number, indexOffset: number, spans: QmaSpan[]) {
    this.bytes = bytes;
    this.entryCount = entryCount;
    this.indexOffset = indexOffset;
    this.spans = spans;
  }

  /** Checks and opens an archive; throws a QmaError or NamespaceError saying what is wrong. */
  static open(bytes: Uint8Array): QmaArchive {
    if (bytes.length < HEADER_SIZE) throw new QmaError("IO error: failed to fill whole buffer");
    const r = new ByteReader(bytes);
    const magic = r.slice(4);
    if (magic[0] !== 0x51 || magic[1] !== 0x4d || magic[2] !== 0x41 || magic[3] !== 0) {
      throw new QmaError("Invalid magic for format: QMA");
    }
    const version = r.u32();
    if (version !== 2) throw new QmaError(`Unsupported version: ${version}`);
    const entryCount = r.u32();
    const indexOffset = r.u64();
    const metadataSize = r.u32();
    const fileLength = BigInt(bytes.length);

    const indexLength = entryCount * ENTRY_RECORD_SIZE;
    if (indexLength > 0xffffffff) throw corruption("QMA index size overflow");
    const indexEnd = indexOffset + BigInt(indexLength);
    if (indexEnd > 0xffffffffffffffffn) throw corruption("QMA index range overflow");
    if (indexEnd > fileLength) {
      throw corruption(`QMA index extends beyond file size (${indexEnd} > ${fileLength})`);
    }
    if (indexOffset < BigInt(metadataSize)) throw corruption("QMA metadata offset underflow");
    // Both are now within the file, so they are safe as numbers.
    const metadataOffset = Number(indexOffset) - metadataSize;
    if (metadataOffset < HEADER_SIZE) {
      throw corruption(`QMA metadata offset ${metadataOffset} is within header area`);
    }
    if (metadataSize === 0 && entryCount !== 0) {
      throw corruption("QMA v2 archives with entries must include namespace metadata");
    }
    const spans = readSpans(bytes.subarray(metadataOffset, metadataOffset + metadataSize), entryCount);
    return new QmaArchive(bytes, entryCount, Number(indexOffset), spans);
  }

  /** The index record at `position` (below {@link entryCount}), fields unchecked. */
  entryAt(position: number): QmaEntry {
    if (!(position >= 0 && position < this.entryCount)) {
      throw new QmaError(`Other error: QMA entry position ${position} is beyond the archive's ${this.entryCount} entries`);
    }
    const at = this.indexOffset + ENTRY_RECORD_SIZE * position;
    return readEntry(new ByteReader(this.bytes.subarray(at, at + ENTRY_RECORD_SIZE)));
  }

  /** The checked label of an index record's own stored namespace. */
  namespaceOf(entry: QmaEntry): string {
    return namespaceLabel(entry.namespaceBytes);
  }

  /** Every index record in index order, with its namespace's label from its span. */
  *list(): IterableIterator<QmaEntry & { namespace: string }> {
    for (const span of this.spans) {
      for (let i = span.startIndex; i < span.startIndex + span.entryCount; i++) {
        yield { ...this.entryAt(i), namespace: span.namespace };
      }
    }
  }

  /** Whether the archive holds (label, fileId); throws only for an invalid label. */
  has(label: string, fileId: number): boolean {
    try {
      this.find(label, fileId);
      return true;
    } catch (e) {
      if (e instanceof QmaError && e.notFound) return false;
      throw e;
    }
  }

  /** The index record of (label, fileId), or a QmaError that is `notFound`. */
  find(label: string, fileId: number): QmaEntry {
    const key = namespaceBytes(label);
    let lo = 0;
    let hi = this.spans.length;
    while (lo < hi) {
      const mid = (lo + hi) >>> 1;
      if (compareBytes(this.spans[mid]!.stored, key) < 0) lo = mid + 1;
      else hi = mid;
    }
    const span = this.spans[lo];
    if (!span || compareBytes(span.stored, key) !== 0 || span.entryCount === 0) throw notFound(fileId);
    let first = span.startIndex;
    let last = span.startIndex + span.entryCount - 1;
    while (first <= last) {
      const mid = first + Math.floor((last - first) / 2);
      const entry = this.entryAt(mid);
      if (entry.fileId === fileId) return entry;
      if (entry.fileId > fileId) last = mid - 1;
      else first = mid + 1;
    }
    throw notFound(fileId);
  }

  /** The bytes of (label, fileId), decompressed when stored as a zstd frame. */
  get(label: string, fileId: number): Uint8Array {
    return this.read(this.find(label, fileId));
  }

  /** The bytes of an index record. */
  read(entry: QmaEntry): Uint8Array {
    const id = hex8(entry.fileId);
    const end = entry.offset + BigInt(entry.compSize);
    if (end > 0xffffffffffffffffn) {
      throw corruption(`Entry offset overflow for 0x${id}: offset ${entry.offset} + comp_size ${entry.compSize}`);
    }
    if (end > BigInt(this.bytes.length)) {
      throw corruption(
        `Entry range out of bounds for 0x${id}: offset ${entry.offset} + comp_size ${entry.compSize} > file_len ${this.bytes.length}`,
      );
    }
    const start = Number(entry.offset);
    const stored = this.bytes.subarray(start, start + entry.compSize);
    if ((entry.flags & QMA_FLAG_COMPRESSED) === 0) return stored.slice();
    const out = decompressZstd(stored, entry.size);
    if (out === undefined) throw new QmaError(`Failed to recover compressed file ${id}`);
    if (out.length !== entry.size) {
      throw corruption(`Decompressed size mismatch for 0x${id}: expected ${entry.size}, got ${out.length}`);
    }
    return out;
  }
}

function notFound(fileId: number): QmaError {
  return new QmaError(`File ID ${hex8(fileId)} not found in provider`, true);
}

// The span table. The caller has checked that the block lies between the
// header and the index, so its length is backed by the bytes.
function readSpans(block: Uint8Array, entryCount: number): QmaSpan[] {
  if (block.length === 0) return [];
  if (block.length < 4) throw new QmaError("Binary read error: failed to fill whole buffer");
  const r = new ByteReader(block);
  const count = r.u32();
  const required = 4 + SPAN_RECORD_SIZE * count;
  if (block.length !== required) {
    throw corruption(`QMA metadata size mismatch: header says ${block.length}, metadata contents require ${required}`);
  }
  const spans: QmaSpan[] = [];
  let expected = 0;
  for (let i = 0; i < count; i++) {
    let record;
    try {
      record = readSpan(r);
    } catch (e) {
      if (e instanceof ReadFailure) throw new QmaError(`Binary read error: ${e.toString()}`);
      throw e;
    }
    const label = namespaceLabel(record.stored);
    if (i > 0 && compareBytes(spans[i - 1]!.stored, record.stored) >= 0) {
      throw corruption("QMA namespace metadata is not strictly sorted");
    }
    if (record.startIndex !== expected) {
      throw corruption(`QMA namespace metadata is not contiguous: expected start ${expected}, found ${record.startIndex}`);
    }
    const end = record.startIndex + record.entryCount;
    if (end > 0xffffffff) throw corruption("QMA namespace span overflow");
    if (end > entryCount) {
      throw corruption(`QMA namespace span exceeds total entry count (${end} > ${entryCount})`);
    }
    spans.push({ namespace: label, stored: record.stored, startIndex: record.startIndex, entryCount: record.entryCount });
    expected = end;
  }
  if (expected !== entryCount) {
    throw corruption(`QMA namespace metadata covered ${expected} entries but header declares ${entryCount}`);
  }
  return spans;
}

export { NamespaceError };
