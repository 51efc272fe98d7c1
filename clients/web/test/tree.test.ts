import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { webcrypto } from "node:crypto";
import { cpSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, test } from "node:test";

import { MemoryCache } from "../src/cache.js";
import { decodeCatalog } from "../src/catalog.js";
import { hex8 } from "../src/hex.js";
import { namespaceSlug } from "../src/namespace.js";
import { openTree, type OpenTreeOptions, type ResourceKey } from "../src/tree.js";
import { bakedWorld, directoryFetch, readBytes, rejection, run, scratchDir, tool } from "./support/fixtures.js";

// Node 18 has WebCrypto only as a module.
const subtle = webcrypto.subtle as unknown as SubtleCrypto;

function open(dir: string, options: OpenTreeOptions = {}, edit?: Parameters<typeof directoryFetch>[1]) {
  const origin = directoryFetch(dir, edit);
  return { origin, tree: openTree(origin.url, { fetch: origin.fetch, subtle, ...options }) };
}

/** Every resource of a namespace, from its catalog. */
function keysOf(v2: string, label: string): Array<[string, number]> {
  const catalog = decodeCatalog(readBytes(join(v2, "manifest", `${namespaceSlug(label)}.bin`)));
  return Array.from(catalog.fileIds, (id) => [label, id] as [string, number]);
}

function linkBytes(v2: string, [label, id]: readonly [string, number]): Uint8Array {
  return readBytes(join(v2, "shards", namespaceSlug(label), `0x${hex8(id)}.bin`));
}


describe("a tree of either schema", () => {
  const { v1, v2 } = bakedWorld();
  for (const [schema, dir] of [[2, v2], [1, v1]] as const) {
    test(`schema ${schema}: every resource comes back verified, one request per digest`, async () => {
      const { origin, tree: opening } = open(dir);
      const tree = await opening;
      assert.equal(tree.version, schema);
      assert.deepEqual(tree.namespaces, ["eor/cell", "eor/local", "eor/portal"]);
      const keys = tree.namespaces.flatMap((label) => keysOf(v2, label));
      let reported = 0;
      const got = await tree.getMany(keys, { onProgress: (p) => (reported = p.done) });
      assert.equal(reported, keys.length);
      keys.forEach((key, i) => assert.deepEqual(got[i], linkBytes(v2, key), `${key}`));
      const shardRequests = origin.requests.filter((p) => p.startsWith("shards/"));
      assert.equal(new Set(shardRequests).size, shardRequests.length, "no shard fetched twice");
      assert.equal(tree.stats.requests, origin.requests.length);
      // Asking again for what is in flight shares its request.
      const before = origin.requests.length;
      const [a, b] = await Promise.all([tree.get(...keys[0]!), tree.get(...keys[0]!)]);
      assert.deepEqual(a, b);
      assert.notEqual(a, b, "each caller gets its own bytes");
      assert.equal(origin.requests.length, before + 1);
      assert.equal(tree.stats.shared, 1);
    });
  }

  test("the boot pack is verified, and serves its resources without requests once loaded", async () => {
    const { origin, tree: opening } = open(v2);
    const tree = await opening;
    const boot = await tree.bootPack();
    assert.equal(boot, await tree.bootPack(), "fetched once");
    const entries = [...boot.list()];
    const keys = entries.map((e) => [e.namespace, e.fileId] as [string, number]);
    const before = origin.requests.filter((p) => p.startsWith("shards/")).length;
    const got = await tree.getMany(keys);
    keys.forEach((key, i) => assert.deepEqual(got[i], linkBytes(v2, key)));
    assert.equal(origin.requests.filter((p) => p.startsWith("shards/")).length, before);
    const digests = new Set((await Promise.all(keys.map((k) => tree.locate(...k)))).map((r) => r.digest));
    assert.equal(tree.stats.bootHits, digests.size);
  });
});

test("a cache keyed by digest spares a second session every request, and what it holds is checked", async () => {
  const { v1, v2 } = bakedWorld();
  const keys = keysOf(v2, "eor/local");
  const cache = new MemoryCache(64 << 20);
  await (await open(v2, { cache }).tree).getMany(keys);
  // A schema 1 release of the same world reuses the entries too.
  for (const dir of [v2, v1]) {
    const { origin, tree: opening } = open(dir, { cache });
    const tree = await opening;
    const got = await tree.getMany(keys);
    keys.forEach((key, i) => assert.deepEqual(got[i], linkBytes(v2, key)));
    assert.equal(origin.requests.filter((p) => p.startsWith("shards/")).length, 0, dir);
    assert.equal(tree.stats.cacheHits, new Set(got.map((b) => b.join())).size);
  }
  // A damaged entry is fetched again and replaced.
  const { origin, tree: opening } = open(v2, { cache });
  const tree = await opening;
  const ref = await tree.locate(...keys[0]!);
  const [held] = await cache.getMany([ref.digest]);
  held![0]! ^= 1;
  assert.deepEqual(await tree.get(...keys[0]!), linkBytes(v2, keys[0]!));
  assert.equal(origin.requests.filter((p) => p.startsWith("shards/")).length, 1);
});

test("the cache forgets the least recently used first", async () => {
  const cache = new MemoryCache(10);
  const bytes = (n: number) => new Uint8Array(n);
  await cache.putMany([["a", bytes(4)], ["b", bytes(4)]]);
  await cache.getMany(["a"]);
  await cache.putMany([["c", bytes(4)], ["huge", bytes(11)]]);
  assert.deepEqual((await cache.getMany(["a", "b", "c", "huge"])).map((v) => v?.length), [4, undefined, 4, undefined]);
  assert.equal(cache.bytes, 8);
});

describe("what a tree refuses", () => {
  const { v1, v2 } = bakedWorld();
  const keys = keysOf(v2, "eor/portal");

  test("a shard whose bytes are not the resource's names the URL and returns nothing", async () => {
    const damage = (path: string, bytes: Uint8Array) => {
      if (!path.startsWith("shards/")) return bytes;
      const out = bytes.slice();
      out[0]! ^= 0xff;
      return out;
    };
    const tree = await open(v2, {}, damage).tree;
    const ref = await tree.locate(...keys[0]!);
    const error = await rejection(tree.getMany(keys.slice(0, 3)));
    assert.equal(error.kind, "integrity");
    assert.match(error.message, /^"http:\/\/tree\.test\/shards\/[0-9a-f]{2}\/[0-9a-f]{32}\.bin" does not hold the bytes of "eor\/portal:0x[0-9A-F]{8}"$/);
    assert.equal((await rejection(tree.get(...keys[0]!))).url, ref.url);
  });

  test("a shard of another length is refused, a longer one before it is held", async () => {
    for (const [change, message] of [
      [(b: Uint8Array) => b.subarray(1), /holds \d+ bytes, but "eor\/portal:0x[0-9A-F]{8}" has \d+$/],
      [(b: Uint8Array) => Uint8Array.from([...b, 0]), /the body runs past the \d+ bytes expected/],
    ] as const) {
      const tree = await open(v2, {}, (path, b) => (path.startsWith("shards/") ? change(b) : b)).tree;
      const error = await rejection(tree.get(...keys[0]!));
      assert.equal(error.kind, "integrity");
      assert.match(error.message, message);
    }
  });

  test("a damaged catalog, boot pack or manifest names its URL", async () => {
    const flipLast = (target: string) => (path: string, b: Uint8Array) => {
      if (path !== target) return b;
      const out = b.slice();
      out[out.length - 10]! ^= 1;
      return out;
    };
    let tree = await open(v2, {}, flipLast("manifest/eor-portal.bin")).tree;
    let error = await rejection(tree.get(...keys[0]!));
    assert.equal(error.kind, "malformed");
    assert.match(error.message, /^catalog "http:\/\/tree\.test\/manifest\/eor-portal\.bin": damaged: the CRC-32/);

    tree = await open(v2, {}, flipLast("boot.qma")).tree;
    error = await rejection(tree.bootPack());
    assert.equal(error.kind, "integrity");
    assert.match(error.message, /^boot pack "http:\/\/tree\.test\/boot\.qma": its SHA-256 is [0-9a-f]{64}, but the manifest gives/);

    error = await rejection(open(v2, {}, (p, b) => (p === "manifest.json" ? b.subarray(0, 20) : b)).tree);
    assert.match(error.message, /^manifest "http:\/\/tree\.test\/manifest\.json": not valid JSON: /);
  });

  test("what the tree does not list, what leads outside it, and an unsigned tree under a root key", async () => {
    const tree = await open(v2).tree;
    const cases: Array<[ResourceKey, string, string]> = [
      [["eor/portal", 0xfffffff0], "not-found", '"eor/portal:0xFFFFFFF0" is not in the namespace\'s catalog'],
      [{ namespace: "quillmarsh/core", fileId: 1 }, "not-found", 'namespace "quillmarsh/core" is not in the manifest'],
    ];
    for (const [key, kind, message] of cases) {
      const error = await rejection(tree.getMany([key]));
      assert.deepEqual([error.kind, error.message], [kind, message]);
    }
    const missing = await rejection(open(join(v2, "nothing-here")).tree);
    assert.deepEqual([missing.kind, missing.message], ["not-found", 'read "http://tree.test/manifest.json": HTTP 404 Not Found']);

    const outside = (path: string, b: Uint8Array) =>
      path === "manifest.json" ? new TextEncoder().encode(new TextDecoder().decode(b).replace(/"url": "shards\//, '"url": "https://elsewhere.test/')) : b;
    const v1tree = await open(v1, {}, outside).tree;
    const firstKey = [...(v1tree.manifest as { shards: Map<string, unknown> }).shards.keys()][0]!;
    const [label, id] = firstKey.split(":0x");
    assert.match((await rejection(v1tree.get(label!, parseInt(id!, 16)))).message, /leads outside the tree/);

    const noTemplate = (path: string, b: Uint8Array) =>
      path === "manifest.json"
        ? new TextEncoder().encode(new TextDecoder().decode(b).replace('"manifest/{namespace_slug}.bin"', "null"))
        : b;
    const untemplated = await open(v2, {}, noTemplate).tree;
    assert.equal((await rejection(untemplated.get(...keys[0]!))).message, "the manifest gives no catalog_url_template");

    const signed = await rejection(open(v2, { rootKey: new Uint8Array(32) }).tree);
    assert.deepEqual([signed.kind, signed.message, signed.url], ["untrusted", "manifest is not signed", "http://tree.test/manifest.json"]);
    assert.ok(readFileSync(join(v2, "manifest.json")).length > 0);
  });
});

describe("a schema 3 tree", () => {
  const { v2, v3 } = bakedWorld();
  const packRequests = (requests: string[]) => requests.filter((p) => p.startsWith("packs/"));

  test("every resource comes back verified through merged single-range requests", async () => {
    const { origin, tree: opening } = open(v3);
    const tree = await opening;
    assert.equal(tree.version, 3);
    assert.deepEqual(tree.namespaces, ["eor/cell", "eor/local", "eor/portal"]);
    const keys = tree.namespaces.flatMap((label) => keysOf(v2, label));
    const got = await tree.getMany(keys);
    keys.forEach((key, i) => assert.deepEqual(got[i], linkBytes(v2, key), `${key}`));
    const ranged = packRequests(origin.requests);
    assert.ok(ranged.every((r) => /^packs\/[0-9a-f]{32}\.pack bytes=\d+-\d+$/.test(r)), "single ranges only");
    const digests = new Set((await Promise.all(keys.map((k) => tree.locate(...k)))).map((r) => r.digest));
    assert.ok(ranged.length < digests.size / 4, `${ranged.length} requests for ${digests.size} entries`);
    // Every third resource: the default gap bridges what lies between them,
    // no gap at all does not.
    const sparse = keys.filter((_, i) => i % 3 === 0);
    const [bridged, apart] = await Promise.all([open(v3).tree, open(v3, { rangeGap: 0 }).tree]);
    await Promise.all([bridged.getMany(sparse), apart.getMany(sparse)]);
    assert.ok(apart.stats.requests > 2 * bridged.stats.requests, `${apart.stats.requests} against ${bridged.stats.requests}`);
  });

  test("get returns what mosaicor-inspect get returns", async () => {
    const tree = await open(v3).tree;
    for (const label of tree.namespaces) {
      const [, id] = keysOf(v2, label).at(-1)!;
      const expected = execFileSync(tool("mosaicor-inspect"), ["get", v3, label, `0x${hex8(id)}`]);
      assert.deepEqual(await tree.get(label, id), new Uint8Array(expected), label);
    }
  });

  test("the boot pack is the digest-named one; concurrent calls share entries in flight; a cache spares a second session", async () => {
    const cache = new MemoryCache(64 << 20);
    const { origin, tree: opening } = open(v3, { cache });
    const tree = await opening;
    await tree.bootPack();
    assert.ok(origin.requests.some((p) => /^boot\/[0-9a-f]{32}\.qma$/.test(p)));
    const keys = keysOf(v2, "eor/portal");
    const [a, b] = await Promise.all([tree.getMany(keys), tree.getMany(keys)]);
    assert.deepEqual(a, b);
    assert.ok(tree.stats.shared > 0);
    // What the boot pack served was not cached: the second session loads it too.
    const again = await open(v3, { cache }).tree;
    await again.bootPack();
    await again.getMany(keys);
    assert.equal(again.stats.requests, 3, "manifest, boot pack and catalog only");
  });

  test("a damaged pack entry names the pack's URL, and its size must be the manifest's", async () => {
    const tree0 = await open(v3).tree;
    const key = keysOf(v2, "eor/portal")[0]!;
    const ref = await tree0.locate(...key);
    const damage = (path: string, bytes: Uint8Array) => {
      if (!ref.url.endsWith(path)) return bytes;
      const out = bytes.slice();
      out[ref.packed!.offset]! ^= 0xff;
      return out;
    };
    const error = await rejection((await open(v3, {}, damage).tree).get(...key));
    assert.equal(error.kind, "integrity");
    assert.equal(error.url, ref.url);
    assert.ok(error.message.startsWith(`"eor/portal:0x${hex8(key[1])}" in "${ref.url}" at offset ${ref.packed!.offset}: `), error.message);
    const longer = (path: string, bytes: Uint8Array) => (ref.url.endsWith(path) ? Uint8Array.from([...bytes, 0]) : bytes);
    const sized = await rejection((await open(v3, {}, longer).tree).get(...key));
    assert.match(sized.message, /the file holds \d+ bytes, but the manifest gives \d+$/);
  });
});

describe("a schema 3 tree with the paged index", () => {
  const { v2, v3, v3Index } = bakedWorld();

  test("every resource comes back through the head and the page that holds it, as from the catalogs", async () => {
    const { origin, tree: opening } = open(v3Index);
    const tree = await opening;
    assert.deepEqual(tree.namespaces, ["eor/cell", "eor/local", "eor/portal"]);
    assert.ok(origin.requests.some((p) => /^manifest\/index\.[0-9a-f]{32}\.bin$/.test(p)), "the head comes with the tree");
    const keys = tree.namespaces.flatMap((label) => keysOf(v2, label));
    const got = await tree.getMany(keys);
    keys.forEach((key, i) => assert.deepEqual(got[i], linkBytes(v2, key), `${key}`));
    // One lookup costs the page that holds it, at most.
    const lookups = await open(v3Index).tree;
    const before = lookups.stats.requests;
    await lookups.locate(...keys[0]!);
    assert.equal(lookups.stats.requests, before + 1);
    await lookups.locate(...keys[1]!);
    assert.ok(lookups.stats.requests <= before + 2);
    // A namespace's catalog lists what catalog version 2 lists.
    const plain = await open(v3).tree;
    for (const label of tree.namespaces) {
      const [paged, listed] = await Promise.all([tree.catalog(label), plain.catalog(label)]);
      assert.deepEqual(Array.from(paged.fileIds), Array.from(listed.fileIds), label);
    }
    await assert.rejects(tree.locate("eor/cell", 0x0badf00d), /is not in the namespace's index/);

    // A walking client learns a landblock's needs from its page and the
    // closure pages it names, then locates them without another request.
    const walker = await open(v3Index).tree;
    const needs = await walker.landblockNeeds(0xa9b4);
    const records = keysOf(v2, "eor/cell").filter(([, id]) => id >>> 16 === 0xa9b4);
    assert.deepEqual(needs.slice(0, records.length), records);
    assert.ok(needs.some(([label]) => label === "eor/portal"), "the closures of what the landblock places");
    const asked = walker.stats.requests;
    await Promise.all(needs.map((key) => walker.locate(...key)));
    assert.equal(walker.stats.requests, asked);
    await assert.rejects(walker.landblockNeeds(0x0101), /has no records in the index/);
    await assert.rejects((await open(v3).tree).landblockNeeds(0xa9b4), /catalog version 2 lists no landblock's closures/);
    await assert.rejects(tree.locate("eor/none", 1), /is not in the manifest/);
  });

  test("a returning player's cache is brought to the next release by its delta, with no page fetched again", async () => {
    // Releases 1 and 2 of one output directory: the world, then its next revision.
    const { world } = bakedWorld();
    const dir = join(scratchDir(), "returning");
    const next = join(dir, "world1");
    run("mosaicor-sample", [next, "--scale", "tiny", "--seed", "1", "--revision", "1"]);
    const out = join(dir, "out");
    const bake = (from: string) =>
      run("mosaicor", [
        "--eor-portal", join(from, "client_portal.dat"), "--eor-cell", join(from, "client_cell_1.dat"),
        "--eor-local", join(from, "client_local_English.dat"), "--output", out, "--manifest-version", "3",
        "--pack-size", String(64 << 10), "--catalog-version", "3",
      ]);
    bake(world);
    const first = join(dir, "first");
    cpSync(out, first, { recursive: true });
    bake(next);

    const cache = new MemoryCache(64 << 20);
    const old = await open(first, { cache }).tree;
    for (const label of old.namespaces) await old.catalog(label);
    const { origin, tree: opening } = open(out, { cache });
    const warm = await opening;
    assert.ok(origin.requests.some((p) => p.startsWith("manifest/index-delta.")), "the delta");
    assert.ok(!origin.requests.some((p) => /^manifest\/index\.[0-9a-f]{32}\.bin$/.test(p)), "not the head");
    const patches = origin.requests.filter((p) => p.startsWith("packs/")).length;
    assert.ok(patches > 0, "the changed pages' patches");
    const opened = warm.stats.requests;
    const cold = await open(out).tree;
    for (const label of warm.namespaces) {
      const [patched, fetched] = await Promise.all([warm.catalog(label), cold.catalog(label)]);
      assert.deepEqual(patched, fetched, label);
    }
    assert.equal(warm.stats.requests, opened, "every page of the next release from the cache");
    // The delta and the patches weigh less than the head and the pages.
    assert.ok(warm.stats.bytes < cold.stats.bytes, `${warm.stats.bytes} bytes against ${cold.stats.bytes} cold`);
  });

  test("a damaged page names its pack and offset, and a head that is not the manifest's is refused", async () => {
    const manifest = JSON.parse(readFileSync(join(v3Index, "manifest.json"), "utf8"));
    const head = manifest.index.url as string;
    const badHead = await rejection(open(v3Index, {}, (path, bytes) => (path === head ? bytes.subarray(1) : bytes)).tree);
    assert.match(String(badHead), /index head .*not the size and SHA-256 the manifest lists/);
    // Every pack's bytes flipped past their header: the first page read is refused.
    const flip = (path: string, bytes: Uint8Array) => {
      if (!path.startsWith("packs/")) return bytes;
      const copy = bytes.slice();
      for (let i = 8; i < copy.length - 20; i++) copy[i] = copy[i]! ^ 0xff;
      return copy;
    };
    const tree = await open(v3Index, {}, flip).tree;
    const failure = await rejection(tree.locate("eor/cell", keysOf(v2, "eor/cell")[0]![1]));
    assert.match(String(failure), /index page [0-9a-f]{32} in ".*packs\/[0-9a-f]{32}\.pack" at offset \d+/);
  });
});

test("the session walk on a paged index takes the path it takes on catalogs, and counts what locating cost", async () => {
  const { sessionWalk } = await import(new URL("../../demo/session_walk.js", import.meta.url).href);
  const { v3, v3Index } = bakedWorld();
  const listed = await sessionWalk(await open(v3).tree, { steps: 12 });
  const paged = await sessionWalk(await open(v3Index).tree, { steps: 12 });
  assert.deepEqual(paged.path, listed.path);
  assert.equal(paged.resources, listed.resources);
  assert.equal(paged.bytesNeeded, listed.bytesNeeded);
  for (const walk of [listed, paged]) {
    assert.ok(walk.indexRequests > 0 && walk.indexRequests < walk.requests, `${walk.indexRequests} of ${walk.requests}`);
    assert.ok(walk.indexBytes > 0 && walk.indexBytes < walk.bytes, `${walk.indexBytes} of ${walk.bytes}`);
  }
  // A given path is walked as given, asking no neighbour's needs.
  const given = await sessionWalk(await open(v3Index).tree, { path: listed.path });
  assert.deepEqual(given.path, listed.path);
  assert.equal(given.resources, listed.resources);
  assert.ok(given.indexRequests <= paged.indexRequests);
});

test("the session walk draws from the standard's mt19937_64, so its path is the C++ benchmark's", async () => {
  const { mt19937_64 } = await import(new URL("../../demo/session_walk.js", import.meta.url).href);
  // The value the C++ standard gives for the 10000th draw with the default seed.
  const next = mt19937_64(5489);
  for (let i = 1; i < 10000; i++) next();
  assert.equal(next(), 9981545732273789042n);
});
