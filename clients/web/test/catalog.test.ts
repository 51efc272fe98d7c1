import assert from "node:assert/strict";
import { readdirSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";

import { decodeCatalog } from "../src/catalog.js";
import { crc32 } from "../src/crc32.js";
import { MosaicorError } from "../src/errors.js";
import { hex8, toHex } from "../src/hex.js";
import { bakedWorld, readBytes, run } from "./support/fixtures.js";
import { text, Writer } from "./support/qma_builder.js";

function decodeError(file: Uint8Array): string {
  try {
    decodeCatalog(file);
    return "decoded";
  } catch (e) {
    assert.ok(e instanceof MosaicorError && e.kind === "malformed", String(e));
    return e.message;
  }
}

const digest = Uint8Array.from({ length: 16 }, (_, i) => i);
const header = (count: number, version = 1, flags = 0) =>
  new Writer().text("QMNS").u8(version).u8(flags).u16(0).u32(count).u32(0);
// A correct CRC and trailer after a hand-made body.
function seal(body: Uint8Array): Uint8Array {
  return new Writer().bytes(body).u32(crc32(body)).text("SNMQ").take();
}

test("CRC-32 is the zlib one", () => {
  assert.equal(crc32(text("123456789")), 0xcbf43926);
  assert.equal(crc32(new Uint8Array(0)), 0);
  // Every length around the eight-byte steps agrees with the bytewise form.
  const data = Uint8Array.from({ length: 40 }, (_, i) => (i * 37 + 11) & 0xff);
  for (let n = 0; n <= data.length; n++) {
    let c = 0xffffffff;
    for (const b of data.subarray(0, n)) {
      c ^= b;
      for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    }
    assert.equal(crc32(data.subarray(0, n)), (c ^ 0xffffffff) >>> 0, `length ${n}`);
  }
});

test("every catalog the bake writes decodes to what mosaicor-inspect lists", () => {
  const { v2 } = bakedWorld();
  const files = readdirSync(join(v2, "manifest"));
  assert.deepEqual(files.sort(), ["eor-cell.bin", "eor-local.bin", "eor-portal.bin"]);
  for (const name of files) {
    const path = join(v2, "manifest", name);
    const catalog = decodeCatalog(readBytes(path));
    const listed = [...catalog.entries()].map((e) => `0x${hex8(e.fileId)} ${toHex(e.digest)} ${e.size}`);
    assert.deepEqual(listed, run("mosaicor-inspect", ["catalog", path]).trimEnd().split("\n"), name);
    const middle = catalog.entry(catalog.length >> 1);
    assert.deepEqual(catalog.find(middle.fileId), middle);
    assert.equal(catalog.find(0xfffffffe), undefined);
  }
});

test("the worked example of the format's documentation decodes", () => {
  const file = Uint8Array.from(
    "514d4e53 01 00 0000 02000000 00000000 81808008 2cf24dba5fb0a30e26e83b2ac5b9e29e 05 0f d13d4a8b3b8add19b5970157f09d00c1 ac02 57502232 534e4d51"
      .replace(/ /g, "")
      .match(/../g)!
      .map((h) => parseInt(h, 16)),
  );
  const catalog = decodeCatalog(file);
  assert.deepEqual(
    [...catalog.entries()].map((e) => [e.fileId, toHex(e.digest), e.size]),
    [
      [0x01000001, "2cf24dba5fb0a30e26e83b2ac5b9e29e", 5],
      [0x01000010, "d13d4a8b3b8add19b5970157f09d00c1", 300],
    ],
  );
});

test("every shorter file and every flipped byte is refused", () => {
  const { v2 } = bakedWorld();
  const file = readBytes(join(v2, "manifest", "eor-local.bin"));
  for (let length = 0; length < file.length; length++) {
    assert.match(decodeError(file.subarray(0, length)), /truncated/, `cut at ${length}`);
  }
  for (let at = 0; at < file.length; at++) {
    const damaged = file.slice();
    damaged[at]! ^= 0x40;
    const expected =
      at < 4 ? "not a namespace catalog"
      : at === 4 ? "unsupported catalog version"
      : at < file.length - 4 ? "damaged: the CRC-32"
      : "truncated or damaged";
    assert.ok(decodeError(damaged).startsWith(expected), `byte ${at}: ${decodeError(damaged)}`);
  }
});

// The C++ reader's table of bodies that pass the CRC but not the layout.
test("inconsistent bodies with a valid CRC are refused", () => {
  const d = digest;
  const cases: Array<[string, Uint8Array, string]> = [
    ["count beyond what the bytes can hold", seal(header(2).leb128(1).bytes(d).leb128(1).take()),
      "entry count 2 needs at least 36 bytes of entries, but the file holds 18"],
    ["largest count", seal(header(0xffffffff).take()),
      "entry count 4294967295 needs at least 77309411310 bytes of entries, but the file holds 0"],
    ["count within the bound, entries cut short",
      seal(header(2).leb128(1).bytes(d).leb128(0xffffffffffffffffn).zeros(9).take()),
      "malformed entries: failed to fill whole buffer; While parsing field 'digest' in CatalogEntry; " +
        "While parsing field 'entries' in NamespaceCatalog"],
    ["bytes after the last entry", seal(header(1).leb128(1).bytes(d).leb128(1).u8(0).take()),
      "1 bytes follow the last of 1 entries"],
    ["size needs more than 64 bits", seal(header(1).leb128(1).bytes(d).bytes(new Uint8Array(10).fill(0xff)).u8(1).take()),
      "LEB128 value does not fit in 64 bits (at position 42); While parsing field 'size' in CatalogEntry"],
    ["file id past 0xFFFFFFFF",
      seal(header(2).leb128(0xffffffff).bytes(d).leb128(1).leb128(1).bytes(d).leb128(1).take()),
      "file id delta 1 after 0xFFFFFFFF goes past 0xFFFFFFFF"],
    ["delta wider than 32 bits", seal(header(1).leb128(2n ** 32n).bytes(d).leb128(1).take()),
      "file id delta 4294967296 after 0x00000000 goes past 0xFFFFFFFF"],
    ["size beyond what JavaScript holds exactly", seal(header(1).leb128(1).bytes(d).leb128(2n ** 53n).take()),
      "size 9007199254740992 is above the largest this reader accepts"],
    ["full digest flag", seal(header(0, 1, 1).take()), "entries with full 32-byte digests (flag 0x01) are not supported"],
    ["unknown flag", seal(header(0, 1, 2).take()), "unknown flags 0x02"],
    ["version 2", seal(header(0, 2).take()), "unsupported catalog version 2; this reader knows version 1"],
  ];
  for (const [name, file, message] of cases) assert.ok(decodeError(file).includes(message), `${name}: ${decodeError(file)}`);
});

test("ids, sizes and deltas of every LEB128 length round-trip; a repeated id finds its first entry", () => {
  const ids = [0, 0x7f, 0x3fff, 0x3fff, 0x1fffff, 0xffffffff];
  const w = header(ids.length);
  let previous = 0;
  ids.forEach((id, i) => {
    w.leb128(id - previous).bytes(Uint8Array.from(digest, (b) => b + i)).leb128(2 ** (7 * i + 6) + i);
    previous = id;
  });
  const catalog = decodeCatalog(seal(w.take()));
  assert.deepEqual(Array.from(catalog.fileIds), ids);
  assert.deepEqual(Array.from(catalog.sizes), ids.map((_, i) => 2 ** (7 * i + 6) + i));
  assert.equal(catalog.find(0x3fff)!.digest[0], 2);
  assert.equal(catalog.indexOf(0x3ffe), -1);
});
