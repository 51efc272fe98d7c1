import { isAscii } from "./byte_reader.js";
import { CODEC_RAW, CODEC_ZSTD } from "./catalog_v2.js";
import { crc32 } from "./crc32.js";
import { malformed } from "./errors.js";
import { crcHex } from "./hex.js";
import { decompressZstd } from "./zstd.js";

export const PACK_HEADER_SIZE = 8;
export const PACK_INDEX_ENTRY_SIZE = 33;
export const PACK_FOOTER_SIZE = 20;
/** The most uncompressed bytes a pack entry may hold (256 MiB). */
export const MAX_PACK_ENTRY_SIZE = 256 * 1024 * 1024;
/** The most stored bytes an entry of at most MAX_PACK_ENTRY_SIZE can need (zstd's bound). */
export const MAX_PACK_ENTRY_STORED_LENGTH = MAX_PACK_ENTRY_SIZE + MAX_PACK_ENTRY_SIZE / 256;

/**
 * Refuses an entry (of an index or a catalog) that claims more than the
 * caps, before anything of it is fetched or decompressed.
 */
export function checkEntryClaims(size: number, storedLength: number): void {
  if (size > MAX_PACK_ENTRY_SIZE) {
    throw malformed(`claims ${size} bytes, more than the ${MAX_PACK_ENTRY_SIZE} a pack entry may hold`);
  }
  if (storedLength > MAX_PACK_ENTRY_STORED_LENGTH) {
    throw malformed(
      `claims ${storedLength} stored bytes, more than the ${MAX_PACK_ENTRY_STORED_LENGTH} a pack entry of at most ${MAX_PACK_ENTRY_SIZE} bytes can need`,
    );
  }
}

/** One entry of a pack's own index. */
export interface PackEntry {
  /** The first 16 bytes of the SHA-256 of the uncompressed bytes. */
  digest: Uint8Array;
  offset: number;
  storedLength: number;
  size: number;
  codec: number;
}

/** What a pack's fixed-size footer says. */
export interface PackFooter {
  indexOffset: number;
  entryCount: number;
  crc: number;
}

/** The bytes from the index's start to the end of the file. */
export function packTailSize(footer: PackFooter): number {
  return footer.entryCount * PACK_INDEX_ENTRY_SIZE + PACK_FOOTER_SIZE;
}

/**
 * Decodes the last 20 bytes of a pack of `fileSize` bytes. Refused: a wrong
 * trailer magic, and an index that would not fill exactly the bytes between
 * the header and the footer, so a reader knows how much index to ask for
 * before it asks.
 */
export function decodePackFooter(footer: Uint8Array, fileSize: number): PackFooter {
  if (footer.length !== PACK_FOOTER_SIZE || fileSize < PACK_HEADER_SIZE + PACK_FOOTER_SIZE) {
    throw malformed(`truncated: ${fileSize} bytes, but a pack holds at least ${PACK_HEADER_SIZE + PACK_FOOTER_SIZE} (header and footer)`);
  }
  if (!isAscii(footer.subarray(16), "KPMQ")) throw malformed('truncated or damaged: it does not end with "KPMQ"');
  const view = new DataView(footer.buffer, footer.byteOffset, footer.byteLength);
  const offset = view.getBigUint64(0, true);
  const entryCount = view.getUint32(8, true);
  const crc = view.getUint32(12, true);
  const room = fileSize - PACK_FOOTER_SIZE;
  if (
    offset < BigInt(PACK_HEADER_SIZE) || offset > BigInt(room) ||
    (room - Number(offset)) % PACK_INDEX_ENTRY_SIZE !== 0 ||
    (room - Number(offset)) / PACK_INDEX_ENTRY_SIZE !== entryCount
  ) {
    throw malformed(`damaged: an index of ${entryCount} entries at offset ${offset} does not fill the ${fileSize} bytes before the footer`);
  }
  return { indexOffset: Number(offset), entryCount, crc };
}

/**
 * Decodes the index from `tail`, the last packTailSize(footer) bytes of the
 * pack. Refused: a CRC that does not match; entries out of offset order,
 * overlapping or outside the entry area; an unknown codec; a raw entry whose
 * stored length is not its size.
 */
export function decodePackIndex(tail: Uint8Array, footer: PackFooter): PackEntry[] {
  if (tail.length !== packTailSize(footer)) {
    throw malformed(`index: ${tail.length} bytes, but ${footer.entryCount} entries and the footer take ${packTailSize(footer)}`);
  }
  const computed = crc32(tail.subarray(0, tail.length - 8));
  if (computed !== footer.crc) {
    throw malformed(`damaged: the CRC-32 of its index is 0x${crcHex(computed)}, but the footer stores 0x${crcHex(footer.crc)}`);
  }
  const view = new DataView(tail.buffer, tail.byteOffset, tail.byteLength);
  const entries: PackEntry[] = [];
  let previousEnd = PACK_HEADER_SIZE;
  for (let i = 0; i < footer.entryCount; i++) {
    const at = i * PACK_INDEX_ENTRY_SIZE;
    const offset = Number(view.getBigUint64(at + 16, true));
    const entry: PackEntry = {
      digest: tail.slice(at, at + 16),
      offset,
      storedLength: view.getUint32(at + 24, true),
      size: view.getUint32(at + 28, true),
      codec: tail[at + 32]!,
    };
    if (entry.codec > CODEC_ZSTD) throw malformed(`index entry ${i}: unknown codec ${entry.codec}`);
    if (offset < previousEnd || offset > footer.indexOffset || entry.storedLength > footer.indexOffset - offset) {
      throw malformed(
        `index entry ${i}: bytes ${offset}..${offset + entry.storedLength} overlap the entry before or leave the entry area ${PACK_HEADER_SIZE}..${footer.indexOffset}`,
      );
    }
    if (entry.codec === CODEC_RAW && entry.storedLength !== entry.size) {
      throw malformed(`index entry ${i}: raw, but ${entry.storedLength} bytes stored for size ${entry.size}`);
    }
    previousEnd = offset + entry.storedLength;
    entries.push(entry);
  }
  return entries;
}

/** The index of a whole pack held in memory, header included. */
export function decodePack(file: Uint8Array): PackEntry[] {
  if (file.length < PACK_HEADER_SIZE + PACK_FOOTER_SIZE) {
    throw malformed(`truncated: ${file.length} bytes, but a pack holds at least ${PACK_HEADER_SIZE + PACK_FOOTER_SIZE} (header and footer)`);
  }
  if (!isAscii(file.subarray(0, 4), "QMPK")) throw malformed('not a pack: it does not begin with "QMPK"');
  if (file[4] !== 1) throw malformed(`unsupported pack version ${file[4]}; this reader knows version 1`);
  const footer = decodePackFooter(file.subarray(file.length - PACK_FOOTER_SIZE), file.length);
  return decodePackIndex(file.subarray(file.length - packTailSize(footer)), footer);
}

/**
 * The uncompressed bytes of an entry from its stored bytes, checked against
 * the size the index or catalog claims (the caller checks the digest, with
 * WebCrypto). A zstd frame is never decoded past one byte beyond that size.
 */
export function unpackEntry(entry: { storedLength: number; size: number; codec: number }, stored: Uint8Array): Uint8Array {
  checkEntryClaims(entry.size, entry.storedLength);
  if (stored.length !== entry.storedLength) {
    throw malformed(`${stored.length} bytes stored, but the index says ${entry.storedLength}`);
  }
  if (entry.codec === CODEC_RAW) return stored;
  const bytes = decompressZstd(stored, entry.size + 1);
  if (!bytes) throw malformed(`zstd: the frame is damaged or yields more than the ${entry.size} bytes the index says`);
  if (bytes.length > entry.size) throw malformed(`the frame yields more than the ${entry.size} bytes the index says`);
  if (bytes.length !== entry.size) throw malformed(`${bytes.length} bytes unpacked, but the index says ${entry.size}`);
  return bytes;
}
