// The library in headless Chromium against a real nginx that serves baked
// sample worlds with the shipped origin configuration.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";

import type { Browser } from "playwright-core";

import { decodeCatalog } from "../../src/catalog.js";
import { hex8 } from "../../src/hex.js";
import { namespaceSlug } from "../../src/namespace.js";
import { demoPage, launch, packageRoot } from "../support/browser.js";
import { bakedWorld, readBytes, scratchDir } from "../support/fixtures.js";
import { NginxOrigin } from "../support/nginx.js";
import { jsonBytes, manifestEnvelope, newKey, rootEnvelope, rootFiles } from "../support/signer.js";
import { MANIFEST_PAYLOAD_TYPE, pae } from "../../src/signing.js";

// Kept for people to look at; test-artifacts/ is ignored by git.
const artifacts = join(packageRoot, "test-artifacts");

type Key = [string, number];

function keysOf(tree: string, label: string): Key[] {
  const catalog = decodeCatalog(readBytes(join(tree, "manifest", `${namespaceSlug(label)}.bin`)));
  return Array.from(catalog.fileIds, (id) => [label, id] as Key);
}

function linkBytes(tree: string, [label, id]: Key): Uint8Array {
  return readBytes(join(tree, "shards", namespaceSlug(label), `0x${hex8(id)}.bin`));
}

const base64 = (bytes: Uint8Array) => Buffer.from(bytes).toString("base64");

describe("in headless Chromium, over nginx", () => {
  const { v1, v2, v3 } = bakedWorld();
  // Every eor/local resource and a spread of the other two namespaces.
  const keys = [
    ...keysOf(v2, "eor/local"),
    ...keysOf(v2, "eor/portal").filter((_, i) => i % 7 === 0),
    ...keysOf(v2, "eor/cell").filter((_, i) => i % 5 === 0),
  ];
  let browser: Browser;
  const origins: NginxOrigin[] = [];
  const serve = async (root: string) => {
    const origin = await NginxOrigin.start(root);
    origins.push(origin);
    return origin;
  };

  before(async () => {
    browser = await launch();
  });
  after(async () => {
    await browser?.close();
    for (const origin of origins) await origin.stop();
  });

  for (const [schema, dir] of [[2, v2], [1, v1]] as const) {
    test(`schema ${schema}: the page opens the tree and gets every resource's bytes`, async () => {
      const origin = await serve(dir);
      const page = await demoPage(browser, origin.url);
      const result = await page.evaluate(
        async ({ url, keys }) => {
          const { openTree } = (globalThis as any).mosaicor;
          const tree = await openTree(url);
          const got: Uint8Array[] = await tree.getMany(keys);
          const encode = (b: Uint8Array) => {
            let s = "";
            for (let i = 0; i < b.length; i += 0x8000) s += String.fromCharCode(...b.subarray(i, i + 0x8000));
            return btoa(s);
          };
          return { version: tree.version, namespaces: tree.namespaces, bytes: got.map(encode), stats: tree.stats };
        },
        { url: origin.url, keys },
      );
      assert.equal(result.version, schema);
      assert.deepEqual(result.namespaces, ["eor/cell", "eor/local", "eor/portal"]);
      keys.forEach((key, i) => assert.equal(result.bytes[i], base64(linkBytes(v2, key)), `${key}`));
      assert.ok(result.stats.requests <= keys.length + 4, `${result.stats.requests} requests`);
      await page.context().close();
    });
  }

  test("a damaged shard is an error naming its URL, and no bytes", async () => {
    const copy = join(scratchDir(), "damaged");
    execFileSync("cp", ["-a", v2, copy]);
    const key = keysOf(v2, "eor/portal")[3]!;
    const shard = execFileSync("readlink", ["-f", join(copy, "shards", "eor-portal", `0x${hex8(key[1])}.bin`)], { encoding: "utf8" }).trim();
    const bytes = readBytes(shard).slice();
    bytes[bytes.length >> 1]! ^= 0x01;
    writeFileSync(shard, bytes);
    const origin = await serve(copy);
    const page = await demoPage(browser, origin.url);
    const outcome = await page.evaluate(
      async ({ url, key, others }) => {
        const tree = await (globalThis as any).mosaicor.openTree(url);
        const fine = await tree.getMany(others);
        try {
          const got = await tree.get(key[0], key[1]);
          return { returned: got.length };
        } catch (e: any) {
          return { kind: e.kind, message: e.message, url: e.url, fine: fine.length };
        }
      },
      { url: origin.url, key, others: keysOf(v2, "eor/local") },
    );
    const shardUrl = `${origin.url}${shard.slice(copy.length + 1)}`;
    assert.deepEqual(outcome, {
      kind: "integrity",
      message: `"${shardUrl}" does not hold the bytes of "eor/portal:0x${hex8(key[1])}"`,
      url: shardUrl,
      fine: keysOf(v2, "eor/local").length,
    });
    await page.context().close();
  });

  test("schema 3: getMany reads the packs in merged single ranges, and a damaged entry names its pack", async () => {
    const copy = join(scratchDir(), "damaged-v3");
    execFileSync("cp", ["-a", v3, copy]);
    const origin = await serve(copy);
    const page = await demoPage(browser, origin.url);
    const ranges: string[] = [];
    page.on("request", (r) => {
      if (r.url().includes("/packs/")) ranges.push(r.headers()["range"] ?? "none");
    });
    const fetchAll = (url: string) =>
      page.evaluate(
        async ({ url, keys }) => {
          const tree = await (globalThis as any).mosaicor.openTree(url);
          try {
            const got: Uint8Array[] = await tree.getMany(keys);
            const encode = (b: Uint8Array) => {
              let s = "";
              for (let i = 0; i < b.length; i += 0x8000) s += String.fromCharCode(...b.subarray(i, i + 0x8000));
              return btoa(s);
            };
            const refs = await Promise.all(keys.map((k: [string, number]) => tree.locate(k[0], k[1])));
            return { version: tree.version, bytes: got.map(encode), stats: tree.stats, refs };
          } catch (e: any) {
            return { kind: e.kind, message: e.message, url: e.url };
          }
        },
        { url, keys },
      );
    const result = (await fetchAll(origin.url)) as any;
    assert.equal(result.version, 3);
    keys.forEach((key, i) => assert.equal(result.bytes[i], base64(linkBytes(v2, key)), `${key}`));
    assert.ok(ranges.every((r) => /^bytes=\d+-\d+$/.test(r)), `single ranges: ${ranges.slice(0, 3)}`);
    const entries = new Set(result.refs.map((r: { digest: string }) => r.digest)).size;
    // The manifest, three catalogs, and the merged ranges.
    assert.equal(result.stats.requests, 4 + ranges.length);
    assert.ok(ranges.length * 4 < entries, `${ranges.length} range requests for ${entries} entries`);

    // One byte of one entry flipped in the pack on disk.
    const ref = result.refs[0] as { url: string; packed: { offset: number }; namespace: string; fileId: number };
    const packPath = join(copy, ref.url.slice(origin.url.length));
    const pack = readBytes(packPath).slice();
    pack[ref.packed.offset]! ^= 0x01;
    writeFileSync(packPath, pack);
    const failed = (await fetchAll(origin.url)) as any;
    assert.equal(failed.kind, "integrity");
    assert.equal(failed.url, ref.url);
    assert.ok(failed.message.startsWith(`"${ref.namespace}:0x${hex8(ref.fileId)}" in "${ref.url}" at offset ${ref.packed.offset}: `), failed.message);
    await page.context().close();
  });

  test("Chromium checks ed25519 signatures with WebCrypto, and the fallback agrees", async () => {
    const origin = await serve(v2);
    const page = await demoPage(browser, origin.url);
    const key = newKey();
    const message = pae(MANIFEST_PAYLOAD_TYPE, new TextEncoder().encode('{"channel":"default"}'));
    const signature = key.sign(message);
    const altered = message.slice();
    altered[altered.length - 2]! ^= 1;
    const result = await page.evaluate(
      async ({ publicKey, signature, message, altered }) => {
        const ed = await import(new URL("../dist/src/ed25519.js", location.href).href);
        const [pub, sig, msg, bad] = [publicKey, signature, message, altered].map((a) => Uint8Array.from(a));
        const answers = [];
        for (const verify of [await ed.ed25519Verifier(crypto.subtle), await ed.fallbackVerifier()]) {
          answers.push([await verify(pub, sig, msg), await verify(pub, sig, bad)]);
        }
        return { webCrypto: await ed.hasWebCryptoEd25519(crypto.subtle), answers };
      },
      { publicKey: [...key.publicKey], signature: [...signature], message: [...message], altered: [...altered] },
    );
    assert.deepEqual(result, { webCrypto: true, answers: [[true, false], [true, false]] });
    await page.context().close();
  });

  test("a signed schema 3 tree opens under its root key over the shipped nginx configuration, and an altered one is refused", async () => {
    const signed = join(scratchDir(), "signed-v3");
    execFileSync("cp", ["-a", v3, signed]);
    const [root, release] = [newKey(), newKey()];
    for (const [path, bytes] of rootFiles([rootEnvelope(1, root, [release], 1, [root])])) {
      mkdirSync(join(signed, path, ".."), { recursive: true });
      writeFileSync(join(signed, path), bytes);
    }
    const manifest = JSON.parse(new TextDecoder().decode(readBytes(join(v3, "manifest.json"))));
    const good = manifestEnvelope(manifest, [release], { channel: "stable" });
    const altered = { ...good, payload: base64(jsonBytes({ channel: "stable", version: 2, expires: "2099-01-01T00:00:00Z", manifest })) };
    mkdirSync(join(signed, "channels", "stable"), { recursive: true });
    writeFileSync(join(signed, "channels", "stable", "manifest.json"), jsonBytes(good));
    const origin = await serve(signed);
    const page = await demoPage(browser, origin.url);
    const outcome = await page.evaluate(
      async ({ url, rootKey, key }) => {
        const { openTree } = (globalThis as any).mosaicor;
        const tree = await openTree(url, { rootKey, channel: "stable" });
        const bytes = await tree.get(key[0], key[1]);
        return { version: tree.version, size: bytes.length };
      },
      { url: origin.url, rootKey: root.text, key: keys[0]! },
    );
    assert.deepEqual(outcome, { version: 3, size: linkBytes(v2, keys[0]!).length });
    // The altered envelope put in the channel's place.
    writeFileSync(join(signed, "channels", "stable", "manifest.json"), jsonBytes(altered));
    const refused = await page.evaluate(
      async ({ url, rootKey }) => {
        try {
          await (globalThis as any).mosaicor.openTree(url, { rootKey, channel: "stable" });
          return "opened";
        } catch (e: any) {
          return `${e.kind}: ${e.message}`;
        }
      },
      { url: origin.url, rootKey: root.text },
    );
    assert.equal(refused, `untrusted: signature by key ${release.keyid} does not verify`);
    await page.context().close();
  });

  test("an IndexedDB cache serves a second session, and keeps to its budget", async () => {
    const origin = await serve(v2);
    const page = await demoPage(browser, origin.url);
    const result = await page.evaluate(
      async ({ url, keys }) => {
        const { openTree, openIndexedDbCache } = (globalThis as any).mosaicor;
        const cache = await openIndexedDbCache({ name: "roomy", budgetBytes: 1 << 30 });
        const first = await openTree(url, { cache });
        await first.getMany(keys);
        const second = await openTree(url, { cache });
        const again = await second.getMany(keys);
        const small = await openIndexedDbCache({ name: "small", budgetBytes: 20000 });
        await (await openTree(url, { cache: small })).getMany(keys);
        // The least recently used goes first; what does not fit is not kept.
        const lru = await openIndexedDbCache({ name: "lru", budgetBytes: 10 });
        const four = new Uint8Array(4);
        await lru.putMany([["a", four], ["b", four]]);
        await lru.getMany(["a"]);
        await lru.putMany([["c", four], ["huge", new Uint8Array(11)]]);
        const kept = (await lru.getMany(["a", "b", "c", "huge"])).map((v: Uint8Array | undefined) => v !== undefined);
        return {
          first: first.stats,
          second: second.stats,
          sizes: again.map((b: Uint8Array) => b.length),
          roomy: await cache.usage(),
          small: await small.usage(),
          kept,
          lru: await lru.usage(),
        };
      },
      { url: origin.url, keys },
    );
    const unique = new Set(keys.map((k) => base64(linkBytes(v2, k)))).size;
    assert.equal(result.first.cacheHits, 0);
    assert.equal(result.second.cacheHits, unique);
    // The manifest and three catalogs; no shard.
    assert.equal(result.second.requests, 4);
    assert.deepEqual(result.sizes, keys.map((k) => linkBytes(v2, k).length));
    assert.equal(result.roomy.entries, unique);
    assert.ok(result.small.bytes <= 20000 && result.small.entries > 0, JSON.stringify(result.small));
    assert.deepEqual(result.kept, [true, false, true, false]);
    assert.deepEqual(result.lru, { bytes: 8, entries: 2 });
    await page.context().close();
  });

  test("the demo page works on schemas 2 and 3, at desktop and phone width (screenshots in test-artifacts/)", async () => {
    const [origin2, origin3] = [await serve(v2), await serve(v3)];
    mkdirSync(artifacts, { recursive: true });
    const runs = [
      ["desktop", { width: 1280, height: 900 }, origin2],
      ["phone", { width: 390, height: 844 }, origin2],
      ["v3-desktop", { width: 1280, height: 900 }, origin3],
    ] as const;
    for (const [name, viewport, origin] of runs) {
      const page = await demoPage(browser, origin.url, `?tree=${encodeURIComponent(origin.url)}`, viewport);
      await page.waitForSelector(".status.ok");
      if (origin === origin3) assert.match((await page.textContent("#manifest"))!, /Schema3.*Packs\d+ · /s);
      await page.click("#load-boot");
      await page.waitForFunction(() => document.querySelectorAll("#boot-table tbody tr").length > 0);
      await page.click("#fetch");
      await page.waitForSelector("#resource .verified");
      await page.fill("#walk-steps", "12");
      await page.click("#walk");
      await page.waitForFunction(() => document.querySelector("#walk-at")?.textContent?.includes("resources"));
      assert.equal(await page.textContent("#m-step"), "12");
      assert.ok(Number((await page.textContent("#m-requests"))!.replace(/,/g, "")) > 0);
      const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
      assert.ok(overflow <= 0, `${name}: the page is ${overflow} px wider than the window`);
      await page.screenshot({ path: join(artifacts, `demo-${name}.png`), fullPage: true });
      await page.context().close();
    }
  });
});
