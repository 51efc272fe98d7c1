import { ReadFailure } from "./byte_reader.js";

/** A decoded value and the position just after it. */
export interface Leb128 {
  value: number | bigint;
  end: number;
}

/**
 * Unsigned LEB128 at `pos`: seven bits a byte, low group first. Values that
 * fit in 53 bits come back as numbers, wider ones as bigints; a value running
 * past `limit` is end of data and one needing more than 64 bits is refused,
 * as the C++ reader does.
 */
export function readLeb128(bytes: Uint8Array, pos: number, limit: number): Leb128 {
  let value = 0;
  let scale = 1;
  for (let i = pos; i < limit; i++) {
    const byte = bytes[i]!;
    value += (byte & 0x7f) * scale;
    if (byte < 0x80) {
      return { value: value <= Number.MAX_SAFE_INTEGER ? value : wide(bytes, pos, i), end: i + 1 };
    }
    scale *= 128;
    if (i - pos >= 9) {
      // The tenth byte may carry only bit 63 and must end the value.
      throw new ReadFailure("LEB128 value does not fit in 64 bits", i);
    }
  }
  throw new ReadFailure("failed to fill whole buffer");
}

// The exact value of a long encoding, checked against 64 bits.
function wide(bytes: Uint8Array, pos: number, last: number): bigint {
  let value = 0n;
  for (let i = pos, shift = 0n; i <= last; i++, shift += 7n) {
    const group = BigInt(bytes[i]! & 0x7f);
    if (shift === 63n && group > 1n) throw new ReadFailure("LEB128 value does not fit in 64 bits", i);
    value |= group << shift;
  }
  return value;
}
