import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, test } from "node:test";

import { decodeCatalog } from "../src/catalog.js";
import { decodePackedCatalog } from "../src/catalog_v2.js";
import { crc32 } from "../src/crc32.js";
import { toHex } from "../src/hex.js";
import { parseManifest, type ManifestV3 } from "../src/manifest.js";
import { namespaceSlug } from "../src/namespace.js";
import { decodePack, decodePackFooter, MAX_PACK_ENTRY_SIZE, MAX_PACK_ENTRY_STORED_LENGTH, PACK_FOOTER_SIZE, unpackEntry } from "../src/pack.js";
import { mergeRanges } from "../src/ranges.js";
import { failure } from "./support/failure.js";
import { bakedWorld, readBytes, repoRoot } from "./support/fixtures.js";
import { Writer } from "./support/qma_builder.js";


const sha16 = (b: Uint8Array) => createHash("sha256").update(b).digest("hex").slice(0, 32);

describe("a schema 3 bake", () => {
  const { v2, v3 } = bakedWorld();
  const manifest = parseManifest(readFileSync(join(v3, "manifest.json"), "utf8")) as ManifestV3;

  test("its catalogs list what the schema 2 catalogs of the same world list, within the manifest's packs", () => {
    assert.equal(manifest.version, 3);
    assert.ok(manifest.packs.length > 1, "the fixture spans several packs");
    for (const { label, catalog: file } of manifest.namespaces) {
      const bytes = readBytes(join(v3, file.url));
      assert.equal(createHash("sha256").update(bytes).digest("hex"), file.sha256);
      const packed = decodePackedCatalog(bytes);
      const plain = decodeCatalog(readBytes(join(v2, "manifest", `${namespaceSlug(label)}.bin`)));
      assert.equal(packed.packCount, manifest.packs.length);
      assert.deepEqual(packed.fileIds, plain.fileIds, label);
      assert.deepEqual(packed.digests, plain.digests, label);
      assert.deepEqual(Array.from(packed.sizes), Array.from(plain.sizes), label);
    }
  });

  test("every pack decodes, and every entry unpacks to bytes of its size and digest", () => {
    let entries = 0;
    for (const { url } of manifest.packs) {
      const file = readBytes(join(v3, url));
      assert.equal(url, `packs/${sha16(file)}.pack`);
      for (const entry of decodePack(file)) {
        const bytes = unpackEntry(entry, file.subarray(entry.offset, entry.offset + entry.storedLength));
        assert.equal(sha16(bytes), toHex(entry.digest));
        entries++;
      }
    }
    assert.ok(entries > 0);
  });

  test("every cut and every flipped byte of a catalog is refused", () => {
    const file = readBytes(join(v3, manifest.namespaces[0]!.catalog.url));
    for (let length = 0; length < file.length; length++) {
      assert.match(failure(() => decodePackedCatalog(file.subarray(0, length))), /truncated/, `cut at ${length}`);
    }
    for (let at = 0; at < file.length; at++) {
      const damaged = file.slice();
      damaged[at]! ^= 0x40;
      assert.notEqual(failure(() => decodePackedCatalog(damaged)), "decoded", `byte ${at}`);
    }
  });

  test("every cut of a pack and every flipped byte of its index and footer is refused", () => {
    const file = readBytes(join(v3, manifest.packs[0]!.url));
    const entries = decodePack(file);
    for (let length = 0; length < file.length; length++) {
      assert.notEqual(failure(() => decodePack(file.subarray(0, length))), "decoded", `cut at ${length}`);
    }
    const last = entries[entries.length - 1]!;
    for (let at = last.offset + last.storedLength; at < file.length; at++) {
      const damaged = file.slice();
      damaged[at]! ^= 0x01;
      assert.notEqual(failure(() => decodePack(damaged)), "decoded", `byte ${at}`);
    }
  });
});

const digest = Uint8Array.from({ length: 16 }, (_, i) => i);
const catalogV2 = (count: number, packCount: number, entries: (w: Writer) => Writer = (w) => w) => {
  const body = entries(new Writer().text("QMNS").u8(2).u8(0).u16(0).u32(count).u32(packCount)).take();
  return new Writer().bytes(body).u32(crc32(body)).text("SNMQ").take();
};
const packedEntry = (w: Writer, pack: number, size: number, stored: number, codec: number) =>
  w.leb128(1).bytes(digest).leb128(size).leb128(pack).leb128(8).leb128(stored).u8(codec);

test("well-formed catalogs that break the rules are refused, the count before any allocation", () => {
  const cases: Array<[string, Uint8Array, string]> = [
    ["pack beyond the count", catalogV2(1, 1, (w) => packedEntry(w, 1, 300, 120, 1)), "entry 0: pack 1 is not below the pack count 1"],
    ["raw entry with another length", catalogV2(1, 1, (w) => packedEntry(w, 0, 300, 10, 0)), "entry 0: raw, but 10 bytes stored for size 300"],
    ["unknown codec", catalogV2(1, 1, (w) => packedEntry(w, 0, 300, 120, 2)), "entry 0: unknown codec 2"],
    ["size past 32 bits", catalogV2(1, 1, (w) => packedEntry(w, 0, 2 ** 32, 120, 1)), "entry 0: size 4294967296 or range 8+120 out of bounds"],
    ["largest count", catalogV2(0xffffffff, 0), "entry count 4294967295 needs at least 94489280490 bytes of entries, but the file holds 0"],
    ["bytes after the last entry", catalogV2(1, 1, (w) => packedEntry(w, 0, 300, 120, 1).u8(0)), "1 bytes follow the last of 1 entries"],
    ["version 1", (() => { const f = catalogV2(0, 0); f[4] = 1; return f; })(), "unsupported catalog version 1; this reader knows version 2"],
  ];
  for (const [name, file, message] of cases) assert.equal(failure(() => decodePackedCatalog(file)), message, name);
});

test("the documented pack example decodes to its one raw entry", () => {
  const doc = readFileSync(join(repoRoot, "docs", "pack-format.md"), "utf8");
  const dump = doc.slice(doc.indexOf("```hex") + 6, doc.indexOf("```", doc.indexOf("```hex") + 6));
  const file = Uint8Array.from(dump.split("\n").flatMap((line) => line.slice(6).split(" ").filter(Boolean)).map((h) => parseInt(h, 16)));
  assert.equal(file.length, 66);
  const [entry, ...rest] = decodePack(file);
  assert.deepEqual(rest, []);
  assert.equal(toHex(entry!.digest), "2cf24dba5fb0a30e26e83b2ac5b9e29e");
  assert.equal(new TextDecoder().decode(unpackEntry(entry!, file.subarray(8, 13))), "hello");
  // A footer that promises more index than the file holds is refused before any index is read.
  const footer = file.slice(-PACK_FOOTER_SIZE);
  footer[8] = 0xff;
  assert.match(failure(() => decodePackFooter(footer, file.length)), /does not fill/);
});

test("an entry whose stored bytes do not match its claims is refused", () => {
  const { v3 } = bakedWorld();
  const manifest = parseManifest(readFileSync(join(v3, "manifest.json"), "utf8")) as ManifestV3;
  const packs = manifest.packs.map(({ url }) => readBytes(join(v3, url)));
  const [file, zstd] = packs.map((f) => [f, decodePack(f).find((e) => e.codec === 1)] as const).find(([, e]) => e)!;
  const stored = file.subarray(zstd!.offset, zstd!.offset + zstd!.storedLength);
  const cases: Array<[string, typeof zstd, Uint8Array, RegExp]> = [
    ["claims fewer bytes than the frame yields", { ...zstd!, size: zstd!.size - 1 }, stored, /the frame yields more than the \d+ bytes the index says/],
    ["claims more bytes than the frame yields", { ...zstd!, size: zstd!.size + 1 }, stored, /bytes unpacked, but the index says/],
    ["frame cut short", { ...zstd!, storedLength: zstd!.storedLength - 1 }, stored.subarray(0, -1), /zstd: the frame is damaged/],
    ["stored length differs", zstd, stored.subarray(0, -1), /bytes stored, but the index says/],
    // Refused before the frame is looked at, whatever it would yield.
    ["claims more than an entry may hold", { ...zstd!, size: MAX_PACK_ENTRY_SIZE + 1 }, stored, /claims 268435457 bytes, more than the 268435456 a pack entry may hold/],
    ["claims more stored bytes than the cap needs", { ...zstd!, storedLength: MAX_PACK_ENTRY_STORED_LENGTH + 1 }, stored, /stored bytes, more than the 269484032 a pack entry/],
  ];
  for (const [name, entry, bytes, message] of cases) assert.match(failure(() => unpackEntry(entry!, bytes)), message, name);
});

test("ranges merge by pack and offset within the gap and the cap; repeats join without growing", () => {
  const span = (pack: number, offset: number, storedLength: number) => ({ pack, offset, storedLength });
  const spans = [span(1, 100, 10), span(0, 500, 10), span(0, 8, 10), span(0, 20, 10), span(1, 100, 10), span(0, 2000, 10)];
  assert.deepEqual(mergeRanges(spans, 2), [
    { pack: 0, offset: 8, length: 22, entries: [2, 3] },
    { pack: 0, offset: 500, length: 10, entries: [1] },
    { pack: 0, offset: 2000, length: 10, entries: [5] },
    { pack: 1, offset: 100, length: 10, entries: [0, 4] },
  ]);
  assert.deepEqual(mergeRanges(spans, 10_000).map((r) => [r.pack, r.offset, r.length]), [[0, 8, 2002], [1, 100, 10]]);
  // A cap keeps a range from growing past it; one entry alone may be longer.
  assert.deepEqual(mergeRanges([span(0, 8, 600), span(0, 608, 600), span(0, 1208, 2000)], 0, 1000).map((r) => r.length), [600, 600, 2000]);
});
