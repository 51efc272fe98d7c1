import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";
import { webcrypto } from "node:crypto";

import { toHex } from "../src/hex.js";
import { applyPatch, decodeIndexDelta, decodePagePatch } from "../src/index_delta.js";
import { decodeIndexHead, decodeIndexPage, findEntry, findPage, PAGE_KIND_CLOSURE, PAGE_KIND_ID } from "../src/index_pages.js";
import { failure } from "./support/failure.js";
import { repoRoot } from "./support/fixtures.js";

const subtle = webcrypto.subtle as unknown as Pick<SubtleCrypto, "digest">;

// The worked examples of docs/index-format.md, by their markers.
function documented(name: string): Uint8Array {
  const doc = readFileSync(join(repoRoot, "docs", "index-format.md"), "utf8");
  const marker = doc.indexOf(`<!-- index-example: ${name} -->`);
  assert.ok(marker >= 0, name);
  const start = doc.indexOf("```text", marker) + 7;
  const block = doc.slice(start, doc.indexOf("```", start));
  const hex = block.split("\n").flatMap((line) => line.split("#")[0]!.split(" ").filter(Boolean));
  return Uint8Array.from(hex.map((h) => parseInt(h, 16)));
}


test("the documented head, pages and delta decode to what the docs say", async () => {
  const head = decodeIndexHead(documented("head"));
  assert.equal(head.namespaces.length, 1);
  assert.equal(head.namespaces[0]!.label, "eor/cell");
  assert.equal(toHex(head.packs[0]!), "2a99bf5aae2b1f1656361232e2044eea");
  const listed = findPage(head, "eor/cell", 0xa9b4ffff)!;
  assert.equal(toHex(listed.digest), "66fa74a5bb25c6a956703cc4d7b6234f");
  assert.deepEqual(listed.place, { pack: 0, offset: 8, storedLength: 99, size: 99, codec: 0 });
  assert.equal(findPage(head, "eor/cell", 0xa9b4fffd), undefined);
  assert.equal(findPage(head, "eor/portal", 0xa9b4ffff), undefined);

  const idPage = decodeIndexPage(documented("id-page"));
  assert.equal(idPage.kind, PAGE_KIND_ID);
  const entry = findEntry(idPage, 0xa9b4fffe)!;
  assert.equal(toHex(entry.digest), "2cf24dba5fb0a30e26e83b2ac5b9e29e");
  assert.equal(findEntry(idPage, 0xa9b4ffff), undefined);
  assert.equal(idPage.closures.length, 1);
  const closureRef = idPage.closures[0]!.pages[0]!;
  assert.equal(toHex(idPage.packs[closureRef.place.pack]!), "62c99432b185d7f7cfdba762aaecc79b");
  assert.equal(toHex(closureRef.digest), "343f3689fba27a63cf29d0b2303e2c4e");

  const closure = decodeIndexPage(documented("closure-page"));
  assert.equal(closure.kind, PAGE_KIND_CLOSURE);
  assert.equal(closure.model, 0x01000001);
  assert.equal(closure.label, "eor/portal");
  assert.deepEqual(closure.closures, []);

  const delta = decodeIndexDelta(documented("delta"));
  assert.deepEqual(delta.pages, []);
  const hello = new TextEncoder().encode("hello");
  assert.equal(new TextDecoder().decode(await applyPatch(subtle, delta.head, hello)), "hello, world");
  await assert.rejects(applyPatch(subtle, delta.head, new TextEncoder().encode("hellO")), /the patch reads/);
});

test("index objects that break their format are refused with the reason", () => {
  const head = documented("head");
  const page = documented("id-page");
  const edit = (bytes: Uint8Array, at: number, value: number) => {
    const copy = bytes.slice();
    copy[at] = value;
    return copy;
  };
  // Every cut of each object is refused.
  const objects: Array<[Uint8Array, (bytes: Uint8Array) => unknown]> = [
    [head, decodeIndexHead],
    [page, decodeIndexPage],
    [documented("closure-page"), decodeIndexPage],
    [documented("delta"), decodeIndexDelta],
  ];
  for (const [bytes, decode] of objects) {
    for (let n = 0; n < bytes.length; n++) assert.notEqual(failure(() => decode(bytes.subarray(0, n))), "decoded", `${n} bytes`);
  }
  const cases: Array<[string, () => unknown, RegExp]> = [
    ["a page read as a head", () => decodeIndexHead(page), /instead of "QMXH"/],
    ["version 2", () => decodeIndexHead(edit(head, 4, 2)), /unsupported index format version 2/],
    ["flags", () => decodeIndexHead(edit(head, 5, 1)), /unknown flags/],
    ["an unknown page kind", () => decodeIndexPage(edit(page, 5, 3)), /unknown page kind 3/],
    ["a pack outside the table", () => decodeIndexHead(edit(head, head.length - 4, 1)), /pack 1 is not in the pack table of 1/],
    ["an offset in the pack's header", () => decodeIndexHead(edit(head, head.length - 3, 4)), /offset 4 lies in the pack's header/],
    ["bytes left over", () => decodeIndexHead(Uint8Array.from([...head, 0])), /1 bytes follow its end/],
    ["a patch of a delta read as a page patch", () => decodePagePatch(documented("delta")), /instead of "QMXQ"/],
  ];
  for (const [name, read, reason] of cases) assert.match(failure(read), reason, name);
});
