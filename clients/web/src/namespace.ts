import { MosaicorError } from "./errors.js";
import { hex8 } from "./hex.js";

/** A namespace label's stored form in a QMA archive: its UTF-8 bytes, zero-padded. */
export const NAMESPACE_SIZE = 32;

/** The error the C++ reader reports for a namespace, in its words. */
export class NamespaceError extends MosaicorError {
  constructor(message: string) {
    super("malformed", `Invalid namespace: ${message}`);
    this.name = "NamespaceError";
  }
}

const encoder = new TextEncoder();
const decoder = new TextDecoder();

/** The 32-byte stored form of a label given by a caller, or a NamespaceError. */
export function namespaceBytes(label: string): Uint8Array {
  const utf8 = encoder.encode(label);
  if (utf8.length === 0) throw new NamespaceError("namespace label cannot be empty");
  if (utf8.length > NAMESPACE_SIZE) {
    throw new NamespaceError(`namespace label '${label}' exceeds ${NAMESPACE_SIZE} bytes`);
  }
  if (utf8.includes(0)) throw new NamespaceError(`namespace label '${label}' contains a NUL byte`);
  const stored = new Uint8Array(NAMESPACE_SIZE);
  stored.set(utf8);
  return stored;
}

/** The label of 32 stored bytes read from a file, checked as the C++ reader checks them. */
export function namespaceLabel(stored: Uint8Array): string {
  let length = stored.indexOf(0);
  if (length < 0) length = NAMESPACE_SIZE;
  for (let i = length; i < NAMESPACE_SIZE; i++) {
    if (stored[i] !== 0) {
      throw new NamespaceError("namespace bytes must be zero-padded without embedded trailing data");
    }
  }
  if (length === 0) throw new NamespaceError("namespace label cannot be empty");
  const label = stored.subarray(0, length);
  const problem = utf8Problem(label);
  if (problem) throw new NamespaceError(`namespace bytes are not valid UTF-8: ${problem}`);
  return decoder.decode(label);
}

// The first invalid sequence of `bytes` described as the C++ reader does, or
// undefined when they are valid UTF-8.
function utf8Problem(bytes: Uint8Array): string | undefined {
  for (let i = 0; i < bytes.length; ) {
    const b = bytes[i]!;
    if (b < 0x80) {
      i++;
      continue;
    }
    const width = b >= 0xc2 && b <= 0xdf ? 2 : b >= 0xe0 && b <= 0xef ? 3 : b >= 0xf0 && b <= 0xf4 ? 4 : 0;
    if (width === 0) return `invalid utf-8 sequence of 1 bytes from index ${i}`;
    // The second byte's range depends on the first (no overlong forms, no
    // surrogates, nothing past U+10FFFF).
    const low = b === 0xe0 ? 0xa0 : b === 0xf0 ? 0x90 : 0x80;
    const high = b === 0xed ? 0x9f : b === 0xf4 ? 0x8f : 0xbf;
    for (let k = 1; k < width; k++) {
      const c = bytes[i + k];
      if (c === undefined) return `incomplete utf-8 byte sequence from index ${i}`;
      const ok = k === 1 ? c >= low && c <= high : c >= 0x80 && c <= 0xbf;
      if (!ok) return `invalid utf-8 sequence of ${k} bytes from index ${i}`;
    }
    i += width;
  }
  return undefined;
}

/** The label with every "/" replaced by "-": `eor/portal` gives `eor-portal`. */
export function namespaceSlug(label: string): string {
  return label.replaceAll("/", "-");
}

/** The text form of a resource's key: `eor/portal:0x01000001`. */
export function shardKey(label: string, fileId: number): string {
  return `${label}:0x${hex8(fileId)}`;
}

/** Byte order of two stored namespaces, as the archive sorts its spans. */
export function compareBytes(a: Uint8Array, b: Uint8Array): number {
  const n = Math.min(a.length, b.length);
  for (let i = 0; i < n; i++) {
    if (a[i] !== b[i]) return a[i]! - b[i]!;
  }
  return a.length - b.length;
}

/** Byte order of the UTF-8 forms of two labels, as the manifests sort them. */
export function compareUtf8(a: string, b: string): number {
  return compareBytes(encoder.encode(a), encoder.encode(b));
}
