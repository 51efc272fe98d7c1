import assert from "node:assert/strict";
import { readdirSync } from "node:fs";
import { join } from "node:path";
import { describe, test } from "node:test";

import { ByteReader, ReadFailure } from "../src/byte_reader.js";
import { MosaicorError } from "../src/errors.js";
import { QmaArchive, QmaError, readEntry, readSpan } from "../src/qma.js";
import { NamespaceError, namespaceSlug, shardKey } from "../src/namespace.js";
import { hex8 } from "../src/hex.js";
import { bakedWorld, readBytes, repoRoot, run, scratchDir } from "./support/fixtures.js";
import { header, QmaFileBuilder, span, text, Writer, zstdFrame } from "./support/qma_builder.js";

function openError(file: Uint8Array): string {
  try {
    QmaArchive.open(file);
    return "opened";
  } catch (e) {
    assert.ok(e instanceof QmaError || e instanceof NamespaceError, String(e));
    // Callers catch one error type for the whole library.
    assert.ok(e instanceof MosaicorError && e.kind === "malformed", String(e));
    return (e as Error).message;
  }
}

function getError(archive: QmaArchive, label: string, id: number): string {
  try {
    archive.get(label, id);
    return "found";
  } catch (e) {
    assert.ok(e instanceof MosaicorError, String(e));
    assert.equal(e.kind, e instanceof QmaError && e.notFound ? "not-found" : "malformed");
    return (e as Error).message;
  }
}

describe("QMA archives the C++ programs write", () => {
  const { world, v2 } = bakedWorld();
  for (const [name, path] of [["boot pack", join(v2, "boot.qma")], ["input bundle", join(world, "bundle.qma")]] as const) {
    test(`${name}: lists what mosaicor-inspect lists, and every entry reads back`, () => {
      const archive = QmaArchive.open(readBytes(path));
      const listed = [...archive.list()].map(
        (e) =>
          `${shardKey(e.namespace, e.fileId)} type=0x${hex8(e.typeId)} size=${e.size} stored=${e.compSize} flags=0x${e.flags.toString(16).padStart(2, "0")}`,
      );
      const expected = run("mosaicor-inspect", ["qma", "list", path]).trimEnd().split("\n");
      assert.deepEqual(listed, expected);
      assert.ok(listed.some((l) => l.endsWith("flags=0x01")), "some entries are zstd frames");
      for (const entry of archive.list()) assert.equal(archive.namespaceOf(entry), entry.namespace);
    });
  }

  test("boot pack entries are the bytes of the tree's shards", () => {
    const archive = QmaArchive.open(readBytes(join(v2, "boot.qma")));
    let count = 0;
    for (const entry of archive.list()) {
      const shard = readBytes(join(v2, "shards", namespaceSlug(entry.namespace), `0x${hex8(entry.fileId)}.bin`));
      assert.deepEqual(archive.get(entry.namespace, entry.fileId), shard, shardKey(entry.namespace, entry.fileId));
      count++;
    }
    assert.ok(count > 100);
  });

  test("input bundle entries are what mosaicor-inspect extracts", () => {
    const path = join(world, "bundle.qma");
    const archive = QmaArchive.open(readBytes(path));
    // The first and last of each namespace, compressed or not.
    const picks = archive.spans.flatMap((s) => [s.startIndex, s.startIndex + s.entryCount - 1]);
    for (const position of picks) {
      const entry = archive.entryAt(position);
      const label = archive.namespaceOf(entry);
      const out = join(scratchDir(), "extracted.bin");
      run("mosaicor-inspect", ["qma", "extract", path, label, `0x${hex8(entry.fileId)}`, "-o", out]);
      assert.deepEqual(archive.get(label, entry.fileId), readBytes(out), shardKey(label, entry.fileId));
    }
    assert.ok(archive.spans.some((s) => s.namespace === "quillmarsh/core"));
  });
});

// The C++ reader's table of malformed layouts, case for case.
test("opening refuses each malformed layout with its own message", () => {
  const metadataOverride = (block: Uint8Array) => new QmaFileBuilder().setMetadataBlock(block).build();
  const metadataBlock = (count: number, recordBytes: number) => new Writer().u32(count).zeros(recordBytes).take();
  const withSpans = (count: number, spans: ReturnType<typeof span>[]) => {
    const b = new QmaFileBuilder();
    for (let i = 0; i < count; i++) b.addStored("eor/cell", i, text("x"));
    return b.setSpans(spans).build();
  };
  const indexOneByteShort = new Uint8Array(24 + 59);
  indexOneByteShort.set(header(1, 24n, 0));
  const entriesWithoutMetadata = new Uint8Array(24 + 60);
  entriesWithoutMetadata.set(header(1, 24n, 0));

  const cases: Array<[string, Uint8Array, string]> = [
    ["shorter than a header", new Uint8Array(10), "IO error: failed to fill whole buffer"],
    ["wrong magic", header(0, 24n, 0, 2, [0x51, 0x4d, 0x42, 0]), "Invalid magic for format: QMA"],
    ["version 1", header(0, 24n, 0, 1), "Unsupported version: 1"],
    ["index length needs 33 bits", header(71582789, 24n, 0), "Corruption detected: QMA index size overflow"],
    ["largest count passes the length step", header(71582788, 24n, 0),
      "Corruption detected: QMA index extends beyond file size (4294967304 > 24)"],
    ["index end wraps", header(1, 0xffffffffffffffffn - 30n, 0), "Corruption detected: QMA index range overflow"],
    ["index past the end", indexOneByteShort, "Corruption detected: QMA index extends beyond file size (84 > 83)"],
    ["metadata larger than its offset", header(0, 24n, 25), "Corruption detected: QMA metadata offset underflow"],
    ["metadata inside the header", header(0, 10n, 0), "Corruption detected: QMA metadata offset 10 is within header area"],
    ["entries without metadata", entriesWithoutMetadata,
      "Corruption detected: QMA v2 archives with entries must include namespace metadata"],
    ["metadata of 2 bytes", metadataOverride(new Uint8Array(2)), "Binary read error: failed to fill whole buffer"],
    ["span count disagrees", metadataOverride(metadataBlock(2, 40)),
      "Corruption detected: QMA metadata size mismatch: header says 44, metadata contents require 84"],
    // 4 + 40 x 107374183 wraps to 28 in 32 bits; the check must not.
    ["span count wraps 32 bits", metadataOverride(metadataBlock(107374183, 24)),
      "Corruption detected: QMA metadata size mismatch: header says 28, metadata contents require 4294967324"],
    ["empty span label", new QmaFileBuilder().setSpans([span("", 0, 0)]).build(),
      "Invalid namespace: namespace label cannot be empty"],
    ["repeated span, also not contiguous", withSpans(2, [span("eor/cell", 0, 1), span("eor/cell", 5, 1)]),
      "Corruption detected: QMA namespace metadata is not strictly sorted"],
    ["descending spans", withSpans(2, [span("eor/portal", 0, 1), span("eor/cell", 1, 1)]),
      "Corruption detected: QMA namespace metadata is not strictly sorted"],
    ["first span starts at 1", withSpans(2, [span("eor/cell", 1, 1)]),
      "Corruption detected: QMA namespace metadata is not contiguous: expected start 0, found 1"],
    ["span end wraps", withSpans(1, [span("eor/cell", 0, 1), span("eor/portal", 1, 0xffffffff)]),
      "Corruption detected: QMA namespace span overflow"],
    ["span beyond the index", withSpans(1, [span("eor/cell", 0, 2)]),
      "Corruption detected: QMA namespace span exceeds total entry count (2 > 1)"],
    ["spans cover too few", withSpans(6, [span("eor/cell", 0, 5)]),
      "Corruption detected: QMA namespace metadata covered 5 entries but header declares 6"],
  ];
  for (const [name, file, error] of cases) assert.equal(openError(file), error, name);
});

test("every truncation of an archive is refused", () => {
  const b = new QmaFileBuilder();
  b.addStored("eor/cell", 1, text("one"));
  b.addCompressed("eor/cell", 2, new Uint8Array(300).fill(0x72));
  b.addStored("eor/portal", 1, text("portal"));
  const whole = b.build();
  assert.equal(openError(whole), "opened");
  for (let length = 0; length < whole.length; length++) {
    assert.notEqual(openError(whole.subarray(0, length)), "opened", `cut at ${length}`);
  }
});

test("empty archives open and find nothing", () => {
  const writtenEmpty = new Uint8Array(28);
  writtenEmpty.set(header(0, 28n, 4));
  for (const file of [writtenEmpty, header(0, 24n, 0)]) {
    const archive = QmaArchive.open(file);
    assert.equal(archive.entryCount, 0);
    assert.equal(archive.spans.length, 0);
    assert.equal(getError(archive, "eor/portal", 0xa9b4), "File ID 0000A9B4 not found in provider");
  }
});

test("each entry gives its bytes or its failure", () => {
  const run5000 = new Uint8Array(5000).fill(0x7a);
  const ten = text("0123456789");
  const b = new QmaFileBuilder();
  b.addStored("eor/cell", 0x10, text("hello"));
  b.addCompressed("eor/cell", 0x20, run5000);
  b.addStored("eor/cell", 0x30, text("abc")).size = 10;
  b.addStored("eor/cell", 0x40, new Uint8Array(0));
  b.addStored("eor/cell", 0x50, text("not a zstd frame"), 1);
  b.addCompressed("eor/cell", 0x60, ten).size = 11;
  b.addCompressed("eor/cell", 0x70, ten).size = 9;
  b.addStored("eor/cell", 0x80, text("12345")).offset = 0xffffffffffffffffn - 1n;
  b.addStored("eor/cell", 0x90, text("x")).compSize = 1000000;
  b.addStored("eor/cell", 0xa0, text("hidden"), 4);
  b.addCompressed("eor/cell", 0xb0, run5000, false);
  b.addCompressed("eor/cell", 0xc0, ten, false).size = 9;
  b.addCompressed("eor/cell", 0xd0, ten, false).size = 11;
  b.addStored("eor/portal", 0x10, text("portal"));
  const file = b.build();
  const archive = QmaArchive.open(file);
  const cases: Array<[string, number, Uint8Array | string]> = [
    ["eor/cell", 0x10, text("hello")],
    ["eor/cell", 0x20, run5000],
    ["eor/cell", 0x30, text("abc")],
    ["eor/cell", 0x40, new Uint8Array(0)],
    ["eor/cell", 0x50, "Failed to recover compressed file 00000050"],
    ["eor/cell", 0x60, "Corruption detected: Decompressed size mismatch for 0x00000060: expected 11, got 10"],
    ["eor/cell", 0x70, "Failed to recover compressed file 00000070"],
    ["eor/cell", 0x80, "Corruption detected: Entry offset overflow for 0x00000080: offset 18446744073709551614 + comp_size 5"],
    ["eor/cell", 0x90,
      `Corruption detected: Entry range out of bounds for 0x00000090: offset ${b.entries[8]!.offset} + comp_size 1000000 > file_len ${file.length}`],
    ["eor/cell", 0xa0, text("hidden")],
    ["eor/cell", 0xb0, run5000],
    ["eor/cell", 0xc0, "Failed to recover compressed file 000000C0"],
    ["eor/cell", 0xd0, "Corruption detected: Decompressed size mismatch for 0x000000D0: expected 11, got 10"],
    ["eor/portal", 0x10, text("portal")],
    ["eor/cell", 0x01, "File ID 00000001 not found in provider"],
    ["eor/cell", 0x15, "File ID 00000015 not found in provider"],
    ["eor/cell", 0x75, "File ID 00000075 not found in provider"],
    ["eor/cell", 0xffffffff, "File ID FFFFFFFF not found in provider"],
    ["quillmarsh/core", 0x10, "File ID 00000010 not found in provider"],
    ["eor/portal", 0x20, "File ID 00000020 not found in provider"],
    ["", 0x10, "Invalid namespace: namespace label cannot be empty"],
  ];
  for (const [label, id, want] of cases) {
    const where = `${label}:${hex8(id)}`;
    if (typeof want === "string") assert.equal(getError(archive, label, id), want, where);
    else assert.deepEqual(archive.get(label, id), want, where);
  }
  assert.equal(archive.has("eor/cell", 0x10), true);
  assert.equal(archive.has("eor/cell", 0x11), false);
});

test("an index record's own namespace is judged only when asked for", () => {
  const b = new QmaFileBuilder();
  b.addStored("eor/cell", 7, text("seven")).namespaceBytes[20] = 0x78;
  b.setSpans([span("eor/cell", 0, 1)]);
  const archive = QmaArchive.open(b.build());
  assert.throws(() => archive.namespaceOf(archive.entryAt(0)), {
    message: "Invalid namespace: namespace bytes must be zero-padded without embedded trailing data",
  });
  assert.deepEqual(archive.get("eor/cell", 7), text("seven"));
});

// Frames whose headers claim nearly 4 GiB: the claim must never become an
// allocation, only the failure it deserves.
test("a huge claimed size with a tiny frame fails without allocating it", () => {
  const ten = text("0123456789");
  const lyingFrame = Uint8Array.from([0x28, 0xb5, 0x2f, 0xfd, 0xa0, 0xf0, 0xff, 0xff, 0xff, 0x53, 0x00, 0x00, 0x78]);
  const lying2g = lyingFrame.slice();
  lying2g[8] = 0x7f;
  const b = new QmaFileBuilder();
  b.addCompressed("eor/cell", 1, ten).size = 0xffffffff;
  b.addCompressed("eor/cell", 2, ten, false).size = 0xffffffff;
  b.addStored("eor/cell", 3, lyingFrame, 1).size = 0xffffffff;
  b.addStored("eor/cell", 4, lying2g, 1).size = 0x7ffffff0;
  const archive = QmaArchive.open(b.build());
  const cases: Array<[number, string]> = [
    [1, "Corruption detected: Decompressed size mismatch for 0x00000001: expected 4294967295, got 10"],
    [2, "Corruption detected: Decompressed size mismatch for 0x00000002: expected 4294967295, got 10"],
    [3, "Failed to recover compressed file 00000003"],
    [4, "Failed to recover compressed file 00000004"],
  ];
  for (const [id, error] of cases) {
    const before = process.memoryUsage().arrayBuffers;
    assert.equal(getError(archive, "eor/cell", id), error);
    assert.ok(process.memoryUsage().arrayBuffers - before < 16 << 20, `entry ${id} allocated its claim`);
  }
});

test("zstd frames decode to their exact length within the capacity", () => {
  const data = new Uint8Array(300000).map((_, i) => (i * 7) % 251);
  for (const declare of [true, false]) {
    const b = new QmaFileBuilder();
    b.addCompressed("eor/cell", 1, data, declare);
    b.addCompressed("eor/cell", 2, data, declare).size = data.length - 1;
    b.addCompressed("eor/cell", 3, data, declare).size = data.length * 2;
    const archive = QmaArchive.open(b.build());
    assert.deepEqual(archive.get("eor/cell", 1), data);
    assert.equal(getError(archive, "eor/cell", 2), "Failed to recover compressed file 00000002");
    assert.match(getError(archive, "eor/cell", 3), /Decompressed size mismatch for 0x00000003: expected 600000, got 300000/);
  }
  // A frame cut short, or followed by stray bytes, is not zstd.
  const frame = zstdFrame(text("0123456789"), true);
  for (const stored of [frame.subarray(0, frame.length - 1), Uint8Array.from([...frame, 0])]) {
    const b = new QmaFileBuilder();
    b.addStored("eor/cell", 1, stored, 1).size = 10;
    assert.equal(getError(QmaArchive.open(b.build()), "eor/cell", 1), "Failed to recover compressed file 00000001");
  }
});

// Each cut lands inside a different field; the read fails with that field's
// frame and leaves the cursor where the record began.
test("cut records name the field they stopped in", () => {
  const cuts: Array<[number, typeof readSpan | typeof readEntry, string]> = [
    [31, readSpan, "While parsing field 'namespace' in QmaNamespaceIndexEntry"],
    [35, readSpan, "While parsing field 'start_index' in QmaNamespaceIndexEntry"],
    [39, readSpan, "While parsing field 'entry_count' in QmaNamespaceIndexEntry"],
    [0, readEntry, "While parsing field 'namespace' in QmaEntry"],
    [33, readEntry, "While parsing field 'file_id' in QmaEntry"],
    [39, readEntry, "While parsing field 'type_id' in QmaEntry"],
    [47, readEntry, "While parsing field 'offset' in QmaEntry"],
    [51, readEntry, "While parsing field 'size' in QmaEntry"],
    [55, readEntry, "While parsing field 'comp_size' in QmaEntry"],
    [56, readEntry, "While parsing field 'flags' in QmaEntry"],
    [57, readEntry, "While parsing field 'storage_id' in QmaEntry"],
    [59, readEntry, "While parsing field 'reserved' in QmaEntry"],
  ];
  for (const [length, read, frame] of cuts) {
    const r = new ByteReader(new Uint8Array(5 + length), 5);
    assert.throws(
      () => read(r),
      (e) => e instanceof ReadFailure && e.toString() === `failed to fill whole buffer; ${frame}`,
      frame,
    );
    assert.equal(r.position, 5, frame);
  }
});

// The inputs that once found faults in the C++ reader, replayed: each is
// refused or read with the reader's own errors, never a crash or a huge
// allocation.
test("the C++ reader's fuzz regressions fail cleanly", () => {
  const dir = join(repoRoot, "fuzz/regressions/qma_reader");
  const names = readdirSync(dir);
  assert.ok(names.length > 0);
  for (const name of names) {
    const before = process.memoryUsage().arrayBuffers;
    try {
      const archive = QmaArchive.open(readBytes(join(dir, name)));
      for (const entry of archive.list()) {
        try {
          archive.read(entry);
        } catch (e) {
          assert.ok(e instanceof QmaError, `${name}: ${e}`);
        }
      }
    } catch (e) {
      assert.ok(e instanceof QmaError || e instanceof NamespaceError, `${name}: ${e}`);
    }
    assert.ok(process.memoryUsage().arrayBuffers - before < 64 << 20, `${name} allocated its claim`);
  }
});
