import assert from "node:assert/strict";
import { test } from "node:test";

import { fillCatalogUrl, fillShardUrl } from "../src/layout.js";
import { namespaceBytes, namespaceLabel, namespaceSlug, shardKey } from "../src/namespace.js";

const stored = (...bytes: number[]) => {
  const out = new Uint8Array(32);
  out.set(bytes);
  return out;
};
const ascii = (s: string) => [...s].map((c) => c.charCodeAt(0));

test("stored namespaces are checked as the C++ reader checks them", () => {
  const full = "abcdefghijklmnopqrstuvwxyz012345";
  assert.equal(namespaceLabel(namespaceBytes(full)), full);
  assert.equal(namespaceLabel(stored(...ascii("eor/cell"))), "eor/cell");
  const cases: Array<[Uint8Array | string, string]> = [
    [stored(), "namespace label cannot be empty"],
    [stored(0, 1), "namespace bytes must be zero-padded without embedded trailing data"],
    [stored(...ascii("eor/cell"), 0, 0x78), "namespace bytes must be zero-padded without embedded trailing data"],
    [stored(0x61, 0xe2, 0x82), "namespace bytes are not valid UTF-8: incomplete utf-8 byte sequence from index 1"],
    [stored(0x61, 0xff), "namespace bytes are not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 1"],
    [stored(0xe2, 0x28, 0xa1), "namespace bytes are not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 0"],
    ["", "namespace label cannot be empty"],
    [full + "6", `namespace label '${full}6' exceeds 32 bytes`],
    ["eor\0", "namespace label 'eor\0' contains a NUL byte"],
  ];
  for (const [input, message] of cases) {
    const call = () => (typeof input === "string" ? namespaceBytes(input) : namespaceLabel(input));
    assert.throws(call, { message: `Invalid namespace: ${message}` }, JSON.stringify(input));
  }
});

test("keys, slugs and templates", () => {
  assert.equal(shardKey("eor/portal", 1), "eor/portal:0x00000001");
  assert.equal(shardKey("eor/cell", 0xffffffff), "eor/cell:0xFFFFFFFF");
  assert.equal(namespaceSlug("a//b"), "a--b");
  const d = Uint8Array.from([0xab, 0xcd, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14]);
  assert.equal(fillShardUrl("shards/{sha256_prefix2}/{sha256}.bin", d), "shards/ab/abcd0102030405060708090a0b0c0d0e.bin");
  assert.equal(
    fillShardUrl("{sha256}/{sha256}{sha256_prefix2}", d),
    "abcd0102030405060708090a0b0c0d0e/abcd0102030405060708090a0b0c0d0eab",
  );
  assert.equal(fillCatalogUrl("manifest/{namespace_slug}.bin", "quillmarsh/core/x"), "manifest/quillmarsh-core-x.bin");
});
