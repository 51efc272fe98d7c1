import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";

import { MosaicorError } from "../src/errors.js";
import { parseManifest } from "../src/manifest.js";
import { bakedWorld } from "./support/fixtures.js";

function parseError(json: string): string {
  try {
    parseManifest(json);
    return "parsed";
  } catch (e) {
    assert.ok(e instanceof MosaicorError && e.kind === "malformed", String(e));
    return e.message;
  }
}

test("reads the manifests of both schemas as the bake writes them", () => {
  const { v1, v2 } = bakedWorld();
  const m2 = parseManifest(readFileSync(join(v2, "manifest.json"), "utf8"));
  assert.equal(m2.version, 2);
  if (m2.version !== 2) return;
  assert.deepEqual(m2.namespaces, ["eor/cell", "eor/local", "eor/portal"]);
  assert.equal(m2.shardUrlTemplate, "shards/{sha256_prefix2}/{sha256}.bin");
  assert.equal(m2.catalogUrlTemplate, "manifest/{namespace_slug}.bin");
  assert.equal(m2.bootPack.url, "boot.qma");
  assert.equal(m2.bootPack.size, readFileSync(join(v2, "boot.qma")).length);
  assert.equal(m2.source.portalDatIteration, 1201);
  assert.equal(m2.bootPack.covers, undefined);

  const m1 = parseManifest(readFileSync(join(v1, "manifest.json"), "utf8"));
  assert.equal(m1.version, 1);
  if (m1.version !== 1) return;
  assert.ok(m1.bootPack.covers!.length > 100);
  const keys = [...m1.shards.keys()];
  // The document's order, which is the byte order of the keys.
  assert.deepEqual(keys, [...keys].sort());
  const first = m1.shards.get(keys[0]!)!;
  assert.equal(first.url, `shards/${first.sha256}.bin`);
  assert.equal(readFileSync(join(v1, first.url)).length, first.size);
});

// The C++ reader's table: each case edits one member of a valid document.
test("names the first bad field", () => {
  const { v1: dir1, v2: dir2, v3: dir3 } = bakedWorld();
  const v2 = readFileSync(join(dir2, "manifest.json"), "utf8");
  const v3 = readFileSync(join(dir3, "manifest.json"), "utf8");
  const v1 = readFileSync(join(dir1, "manifest.json"), "utf8");
  const edit = (doc: string, from: RegExp, to: string) => {
    assert.match(doc, from);
    return doc.replace(from, to);
  };
  const lastKey = [...(parseManifest(v1) as { shards: Map<string, unknown> }).shards.keys()].pop()!;
  const cases: Array<[string, string]> = [
    ["{", "not valid JSON: "],
    ["[2]", "the document must be an object, found an array"],
    ["{}", "field 'version' is missing"],
    ['{"version": "2"}', "field 'version' must be an unsigned integer, found a string"],
    ['{"version": 4}', "unsupported manifest version 4; this reader knows versions 1, 2 and 3"],
    ['{"version": 3}', "field 'release' is missing"],
    [edit(v3, /"url": "packs\//, '"url": "../packs/'), "field 'packs[0].url' must be a path inside the tree, found \"../packs/"],
    [edit(v3, /"url": "manifest\//, '"url": "/manifest/'), "field 'namespaces[0].url' must be a path inside the tree"],
    [edit(v3, /"sha256": "[0-9a-f]{64}"/, '"sha256": "ABC"'), "field 'boot_pack.sha256' must be 64 lower-case hex digits"],
    [edit(v3, /"catalog_version": 2/, '"catalog_version": 1'), "unsupported catalog_version 1; this reader knows catalog versions 2 and 3"],
    [edit(v3, /"packs": \[/, '"packs": 5, "x": ['), "field 'packs' must be an array, found an unsigned integer"],
    ['{"version": 2.5}', "field 'version' must be an unsigned integer, found a fractional number"],
    [edit(v2, /"size": (\d+)/, '"size": "$1"'), "field 'boot_pack.size' must be an unsigned integer, found a string"],
    [edit(v2, /"size": \d+,/, ""), "field 'boot_pack.size' is missing"],
    [edit(v2, /"cell_dat_iteration": \d+/, '"cell_dat_iteration": -22'),
      "field 'source.cell_dat_iteration' must be an unsigned integer, found a negative number"],
    [edit(v2, /"cell_dat_iteration": \d+/, '"cell_dat_iteration": 4294967296'),
      "field 'source.cell_dat_iteration' is 4294967296, above the largest allowed 4294967295"],
    [edit(v2, /"size": \d+/, '"size": 18446744073709551615'), "field 'boot_pack.size' is 18446744073709552000, above the largest this reader accepts"],
    [edit(v2, /"eor\/local"/, "7"), "field 'namespaces[1]' must be a string, found an unsigned integer"],
    [edit(v2, /"manifest\/\{namespace_slug\}.bin"/, "false"),
      "field 'catalog_url_template' must be a string or null, found a boolean"],
    [edit(v2, /"catalog_version": 1/, '"catalog_version": 2'),
      "unsupported catalog_version 2; this reader knows catalog version 1"],
    [edit(v2, /"boot_pack": \{/, '"boot_pack": 5, "x": {'), "field 'boot_pack' must be an object, found an unsigned integer"],
    [edit(v1, /"url": "shards\/(\w+)\.bin"\s*\}\s*\}\s*\}$/, '"uri": "shards/$1.bin" } } }'), `field 'shards.${lastKey}.url' is missing`],
    [edit(v1, /"covers": \[/, '"covers": [null, '), "field 'boot_pack.covers[0]' must be a string, found null"],
    [edit(v1, /"shards": \{/, '"shards": [], "x": {'), "field 'shards' must be an object, found an array"],
  ];
  for (const [json, message] of cases) {
    const error = parseError(json);
    assert.ok(error.startsWith(message), `${json.slice(0, 60)}: ${error}`);
  }
});

test("ignores members it does not know, and a null catalog template", () => {
  const m = parseManifest(`{"version": 2, "generated_at": "x", "future": [1],
      "source": {"portal_dat_iteration": 1, "cell_dat_iteration": 2, "local_dat_iteration": 3, "note": "x"},
      "boot_pack": {"url": "boot.qma", "size": 0, "sha256": "", "covers": []},
      "catalog_version": 1, "namespaces": [], "shard_url_template": "s/{sha256}",
      "catalog_url_template": null}`);
  assert.equal(m.version === 2 && m.catalogUrlTemplate, null);
  assert.equal(m.version === 2 && m.shardUrlTemplate, "s/{sha256}");
});
