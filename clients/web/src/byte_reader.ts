/**
 * The one cursor every decoder reads through: little-endian fields that never
 * read past the end. A failed read throws a `malformed` error saying which
 * field of which record it stopped in, in the C++ reader's words, so that both
 * readers describe a bad file alike.
 */
export class ByteReader {
  readonly bytes: Uint8Array;
  readonly view: DataView;
  position: number;

  constructor(bytes: Uint8Array, position = 0) {
    this.bytes = bytes;
    this.view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
    this.position = position;
  }

  get remaining(): number {
    return this.bytes.length - this.position;
  }

  /** Claims `length` bytes and returns where they start. */
  take(length: number): number {
    if (length > this.remaining) throw new ReadFailure("failed to fill whole buffer");
    const at = this.position;
    this.position += length;
    return at;
  }

  u8(): number {
    return this.view.getUint8(this.take(1));
  }
  u16(): number {
    return this.view.getUint16(this.take(2), true);
  }
  u32(): number {
    return this.view.getUint32(this.take(4), true);
  }
  u64(): bigint {
    return this.view.getBigUint64(this.take(8), true);
  }
  slice(length: number): Uint8Array {
    const at = this.take(length);
    return this.bytes.subarray(at, at + length);
  }
}

/**
 * A read that failed inside a record; `frames` grow as it travels out through
 * the records that contain it ("While parsing field 'digest' in CatalogEntry").
 */
export class ReadFailure extends Error {
  readonly cause_text: string;
  readonly frames: string[] = [];

  constructor(text: string, position?: number) {
    super(text);
    this.cause_text = position === undefined ? text : `${text} (at position ${position})`;
  }

  override toString(): string {
    return [this.cause_text, ...this.frames].join("; ");
  }
}

/**
 * Runs `read` as field `field` of record `record`: on failure the cursor goes
 * back to where the field began and the failure gains the frame.
 */
export function field<T>(reader: ByteReader, record: string, name: string, read: () => T): T {
  const start = reader.position;
  try {
    return read();
  } catch (e) {
    if (!(e instanceof ReadFailure)) throw e;
    reader.position = start;
    e.frames.push(`While parsing field '${name}' in ${record}`);
    throw e;
  }
}

/** Runs a record's reader; on failure the cursor goes back to where the record began. */
export function record<T>(reader: ByteReader, read: () => T): T {
  const start = reader.position;
  try {
    return read();
  } catch (e) {
    reader.position = start;
    throw e;
  }
}

/** Whether `bytes` are exactly the ASCII `text` (a magic number). */
export function isAscii(bytes: Uint8Array, text: string): boolean {
  return bytes.length === text.length && bytes.every((b, i) => b === text.charCodeAt(i));
}
