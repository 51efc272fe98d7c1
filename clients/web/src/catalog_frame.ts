import { isAscii } from "./byte_reader.js";
import { crc32 } from "./crc32.js";
import { malformed } from "./errors.js";
import { crcHex } from "./hex.js";

export const CATALOG_HEADER_SIZE = 16;
const TAIL_SIZE = 8;
export const CATALOG_FLAG_FULL_SHA256 = 0x01;

/**
 * What every catalog version shares, little-endian: "QMNS", version (u8),
 * flags (u8), 0 (u16), entry count (u32), a word the version defines (u32),
 * the entries, CRC-32 of everything above (u32), "SNMQ".
 */
export interface CatalogFrame {
  count: number;
  /** Version 1: 0; version 2: the pack count. */
  headerWord: number;
  /** Where the entries end and the CRC-32 begins. */
  bodyEnd: number;
}

function spacedHex(bytes: Uint8Array): string {
  return Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join(" ");
}

/**
 * The frame of a whole catalog file of `version`, whose entries take at
 * least `minEntrySize` bytes each, with the checks of the C++ reader in its
 * order: length, magic, trailer, version, CRC-32, flags (none may be set),
 * an entry count the bytes can back. Throws a `malformed` MosaicorError
 * saying why.
 */
export function readCatalogFrame(file: Uint8Array, version: number, minEntrySize: number): CatalogFrame {
  const minimum = CATALOG_HEADER_SIZE + TAIL_SIZE;
  if (file.length < minimum) {
    throw malformed(`truncated: ${file.length} bytes, but a catalog holds at least ${minimum} (header, CRC-32 and trailer)`);
  }
  const magic = file.subarray(0, 4);
  const trailer = file.subarray(file.length - 4);
  if (!isAscii(magic, "QMNS")) {
    throw malformed(`not a namespace catalog: it begins with ${spacedHex(magic)} instead of "QMNS"`);
  }
  // A cut-off file keeps its magic but loses its trailer.
  if (!isAscii(trailer, "SNMQ")) {
    throw malformed(`truncated or damaged: it ends with ${spacedHex(trailer)} instead of "SNMQ"`);
  }
  if (file[4] !== version) {
    throw malformed(`unsupported catalog version ${file[4]}; this reader knows version ${version}`);
  }
  const view = new DataView(file.buffer, file.byteOffset, file.byteLength);
  const bodyEnd = file.length - TAIL_SIZE;
  const stored = view.getUint32(bodyEnd, true);
  const computed = crc32(file.subarray(0, bodyEnd));
  if (computed !== stored) {
    throw malformed(
      `damaged: the CRC-32 of its ${bodyEnd} body bytes is 0x${crcHex(computed)}, but the file stores 0x${crcHex(stored)}`,
    );
  }
  const flags = file[5]!;
  if (flags & CATALOG_FLAG_FULL_SHA256) {
    throw malformed("entries with full 32-byte digests (flag 0x01) are not supported");
  }
  if (flags !== 0) throw malformed(`unknown flags 0x${flags.toString(16).padStart(2, "0")}`);
  const count = view.getUint32(8, true);
  const entryBytes = bodyEnd - CATALOG_HEADER_SIZE;
  if (count > Math.floor(entryBytes / minEntrySize)) {
    throw malformed(
      `entry count ${count} needs at least ${count * minEntrySize} bytes of entries, but the file holds ${entryBytes}`,
    );
  }
  return { count, headerWord: view.getUint32(12, true), bodyEnd };
}
