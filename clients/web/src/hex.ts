const HEX = Array.from({ length: 256 }, (_, b) => b.toString(16).padStart(2, "0"));

/** Lower-case hex digits, high nibble first, as digests are written. */
export function toHex(bytes: Uint8Array): string {
  let out = "";
  for (let i = 0; i < bytes.length; i++) out += HEX[bytes[i]!];
  return out;
}

/** A file id as messages and paths write it: eight upper-case digits. */
export function hex8(value: number): string {
  return (value >>> 0).toString(16).toUpperCase().padStart(8, "0");
}

/** A CRC-32 as messages write it: eight lower-case digits. */
export function crcHex(value: number): string {
  return (value >>> 0).toString(16).padStart(8, "0");
}
