import { toHex } from "./hex.js";

/** WebCrypto's digest half; `globalThis.crypto.subtle` in browsers and Node 19 and later. */
export type Subtle = Pick<SubtleCrypto, "digest">;

export function defaultSubtle(): Subtle {
  const subtle = (globalThis as { crypto?: { subtle?: Subtle } }).crypto?.subtle;
  if (!subtle) {
    throw new Error(
      "WebCrypto is not available: pass `subtle` (in Node 18, `(await import('node:crypto')).webcrypto.subtle`), " +
        "or serve the page from https:// or localhost",
    );
  }
  return subtle;
}

/** The SHA-256 of `bytes` as lower-case hex. */
export async function sha256Hex(subtle: Subtle, bytes: Uint8Array): Promise<string> {
  return toHex(new Uint8Array(await subtle.digest("SHA-256", bytes as Uint8Array<ArrayBuffer>)));
}

/**
 * Whether `bytes` are those a tree describes: `size` long, and their SHA-256
 * beginning with the hex digits `digestHex` (64 digits in schema 1, the 32 of
 * the 16-byte prefix in schema 2).
 */
export async function matches(subtle: Subtle, bytes: Uint8Array, size: number, digestHex: string): Promise<boolean> {
  // Fewer than 16 bytes of digest would not name the content.
  if (bytes.length !== size || digestHex.length < 32) return false;
  return (await sha256Hex(subtle, bytes)).startsWith(digestHex);
}
