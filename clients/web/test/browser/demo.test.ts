// The demo as a new user runs it: `npm run demo -- TREE`, its own server,
// its page in headless Chromium.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";

import type { Browser, Page } from "playwright-core";

import { hex8 } from "../../src/hex.js";
import { QmaArchive } from "../../src/qma.js";
import { launch, packageRoot } from "../support/browser.js";
import { DemoServer } from "../support/demo_server.js";
import { bakedWorld, readBytes, scratchDir, v3FileIds } from "../support/fixtures.js";
import { readTexture, TEXTURE_FORMATS } from "../../src/texture.js";
import { namespaceSlug } from "../../src/namespace.js";
import { jsonBytes, manifestEnvelope, newKey, rootEnvelope, rootFiles } from "../support/signer.js";

describe("the demo and its own server", () => {
  const { v3 } = bakedWorld();
  const manifest = JSON.parse(readFileSync(join(v3, "manifest.json"), "utf8"));
  let browser: Browser;
  const servers: DemoServer[] = [];
  const serve = async (tree: string) => {
    const server = await DemoServer.start(tree);
    servers.push(server);
    return server;
  };
  before(async () => {
    browser = await launch();
  });
  after(async () => {
    await browser?.close();
    for (const server of servers) await server.stop();
  });

  async function openDemo(url: string): Promise<Page> {
    const page = await (await browser.newContext({ viewport: { width: 1280, height: 900 } })).newPage();
    page.on("pageerror", (e) => console.error(`page error: ${e.message}`));
    await page.goto(url);
    return page;
  }

  test("the server answers ranges as nginx does: one range 206, unsatisfiable 416, else 200 whole", async () => {
    const server = await serve(v3);
    const pack = manifest.packs[0] as { url: string; size: number };
    const bytes = readBytes(join(v3, pack.url));
    const size = bytes.length;
    const cases: Array<[string | undefined, number, string | null, Uint8Array]> = [
      [undefined, 200, null, bytes],
      ["bytes=0-9", 206, `bytes 0-9/${size}`, bytes.subarray(0, 10)],
      [`bytes=10-${size + 100}`, 206, `bytes 10-${size - 1}/${size}`, bytes.subarray(10)],
      ["bytes=-4", 206, `bytes ${size - 4}-${size - 1}/${size}`, bytes.subarray(size - 4)],
      [`bytes=${size - 3}-`, 206, `bytes ${size - 3}-${size - 1}/${size}`, bytes.subarray(size - 3)],
      [`bytes=${size}-`, 416, `bytes */${size}`, new Uint8Array()],
      ["bytes=0-1,4-5", 200, null, bytes],
      ["bytes=9-2", 200, null, bytes],
    ];
    for (const [range, status, contentRange, body] of cases) {
      const response = await fetch(`${server.treeUrl}${pack.url}`, { headers: range ? { Range: range } : {} });
      const got = new Uint8Array(await response.arrayBuffer());
      assert.deepEqual([response.status, response.headers.get("content-range")], [status, contentRange], `${range}`);
      assert.deepEqual(got, body, `${range}`);
    }
  });

  test("npm run demo -- TREE opens a schema 3 tree, signed or not, and reads outside the boot pack", async () => {
    // A signed copy beside the plain one.
    const signed = join(scratchDir(), "demo-signed-v3");
    execFileSync("cp", ["-a", v3, signed]);
    const [root, release] = [newKey(), newKey()];
    for (const [path, bytes] of rootFiles([rootEnvelope(1, root, [release], 1, [root])])) {
      mkdirSync(join(signed, path, ".."), { recursive: true });
      writeFileSync(join(signed, path), bytes);
    }
    writeFileSync(join(signed, "manifest.json"), jsonBytes(manifestEnvelope(manifest, [release])));

    const boot = QmaArchive.open(readBytes(join(v3, manifest.boot_pack.url)));
    const outside = Array.from(v3FileIds(v3, "eor/portal")).find((id) => !boot.has("eor/portal", id))!;
    for (const [tree, rootKey] of [[v3, ""], [signed, root.text]] as const) {
      const server = await serve(tree);
      const page = await openDemo(server.pageUrl);
      if (rootKey) {
        await page.fill("#root-key", rootKey);
        await page.click("#open-form button[type=submit]");
      }
      await page.waitForSelector(".status.ok");
      assert.match((await page.textContent("#manifest"))!, rootKey ? /Schema3.*✓ signed release/s : /Schema3/);
      await page.selectOption("#namespace", "eor/portal");
      await page.fill("#file-id", `0x${hex8(outside)}`);
      await page.click("#fetch");
      await page.waitForSelector("#resource .verified");
      assert.match((await page.textContent("#resource"))!, /In packbytes \d+–\d+/);
      await page.fill("#walk-steps", "6");
      await page.click("#walk");
      await page.waitForFunction(() => document.querySelector("#walk-at")?.textContent?.includes("resources"));
      assert.equal(await page.$("#status.error"), null);
      await page.context().close();
    }
  });

  test("openTreeInWorker: the library's worker entry reads the tree, and the page gets verified, transferred bytes", async () => {
    const server = await serve(v3);
    const page = await openDemo(server.pageUrl);
    await page.waitForSelector(".status.ok");
    const keys = Array.from(v3FileIds(v3, "eor/portal").subarray(0, 30), (id) => ["eor/portal", id] as [string, number]);
    const result = await page.evaluate(
      async ({ url, keys }) => {
        const { openTreeInWorker, openTree } = (globalThis as any).mosaicor;
        const worker = new Worker(new URL("../dist/src/worker.js", location.href), { type: "module" });
        const tree = await openTreeInWorker(worker, url, { zstdModuleUrl: new URL("../node_modules/fzstd/esm/index.mjs", location.href).href });
        let progress = 0;
        const got: Uint8Array[] = await tree.getMany(keys, { onProgress: (p: { done: number }) => (progress = p.done) });
        const direct: Uint8Array[] = await (await openTree(url)).getMany(keys);
        const same = got.every((b, i) => b.length === direct[i]!.length && b.every((x, j) => x === direct[i]![j]));
        const missing = await tree.get("eor/portal", 0x7fffffff).then(() => "found", (e: any) => `${e.name} ${e.kind}: ${e.message}`);
        const aborted = new AbortController();
        aborted.abort();
        const stopped = await tree.getMany(keys, { signal: aborted.signal }).then(() => "done", (e: any) => e.kind);
        return {
          version: tree.version,
          namespaces: tree.namespaces,
          same,
          owned: got.every((b) => b.byteOffset === 0 && b.buffer.byteLength === b.length),
          progress,
          requests: tree.stats.requests,
          missing,
          stopped,
        };
      },
      { url: server.treeUrl, keys },
    );
    assert.deepEqual(result, {
      version: 3,
      namespaces: ["eor/cell", "eor/local", "eor/portal"],
      same: true,
      owned: true,
      progress: keys.length,
      requests: result.requests,
      missing: `MosaicorError not-found: "eor/portal:0x7FFFFFFF" is not in the namespace's catalog`,
      stopped: "aborted",
    });
    assert.ok(result.requests > 2, `${result.requests} requests counted in the worker`);
    await page.context().close();
  });

  // The map's colours, as the page draws them (walk_map.js).
  const COLOURS = { boot: [0x2e, 0x9e, 0x5b], cache: [0xe3, 0xa2, 0x1a], network: [0x28, 0x57, 0xc5], unvisited: [0xdd, 0xe1, 0xe8] };

  test("the demo draws the walk on a map: boot pack, network, then cache, in a Worker too (screenshots in test-artifacts/)", async () => {
    const server = await serve(v3);
    const artifacts = join(packageRoot, "test-artifacts");
    mkdirSync(artifacts, { recursive: true });
    for (const inWorker of [false, true]) {
      const page = await openDemo(server.pageUrl.replace(/\?.*/, ""));
      await page.fill("#tree-url", server.treeUrl);
      await page.setChecked("#use-cache", true);
      await page.setChecked("#use-worker", inWorker);
      await page.evaluate(() => indexedDB.deleteDatabase("mosaicor-cache"));
      const walk = async () => {
        // What the first round left on the page is cleared, so that each wait below waits for this round.
        await page.evaluate(() => {
          for (const id of ["status", "boot-summary", "walk-at"]) document.getElementById(id)!.textContent = "";
          document.getElementById("status")!.className = "status";
        });
        await page.click("#open-form button[type=submit]");
        await page.waitForSelector(".status.ok");
        await page.click("#load-boot");
        await page.waitForFunction(() => /verified/.test(document.querySelector("#boot-summary")?.textContent ?? ""));
        await page.fill("#walk-steps", "12");
        await page.click("#walk");
        await page.waitForFunction(() => document.querySelector("#walk-at")?.textContent?.includes("resources"));
        const shot = await page.locator("#walk-map").screenshot();
        // The screenshot's size, and its pixels decoded by Chromium, at points of cells clear of the path.
        return page.evaluate(async (png) => {
          const bitmap = await createImageBitmap(new Blob([Uint8Array.from(atob(png), (c) => c.charCodeAt(0))], { type: "image/png" }));
          const canvas = new OffscreenCanvas(bitmap.width, bitmap.height);
          const ctx = canvas.getContext("2d")!;
          ctx.drawImage(bitmap, 0, 0);
          const { view, log } = (globalThis as any).demo.map;
          const at = (lb: number) => {
            const [gx, gy] = [(lb >> 8) - view.sx + view.reach, view.sy + view.reach - (lb & 0xff)];
            const scale = bitmap.width / (view.side * view.cell);
            return Array.from(ctx.getImageData(Math.floor((gx + 0.2) * view.cell * scale), Math.floor((gy + 0.35) * view.cell * scale), 1, 1).data.subarray(0, 3));
          };
          const around = [];
          for (let dx = -view.reach; dx <= view.reach; dx++) for (let dy = -view.reach; dy <= view.reach; dy++) around.push(((view.sx + dx) << 8) | (view.sy + dy));
          return {
            size: [bitmap.width, bitmap.height],
            path: log.path as number[],
            pixels: Object.fromEntries(around.map((lb) => [lb, at(lb)])) as Record<number, number[]>,
          };
        }, shot.toString("base64"));
      };
      const first = await walk();
      await page.screenshot({ path: join(artifacts, `demo-map${inWorker ? "-worker" : ""}.png`), fullPage: true });
      const second = await walk();
      // 400 CSS pixels square, give or take the rounding of the card's layout.
      assert.ok(first.size.every((n) => Math.abs(n - 400) <= 1), `${first.size}`);
      assert.deepEqual(second.path, first.path, "the same seed walks the same path");
      const spawn = first.path[0]!;
      const near = (got: number[] | undefined, want: number[]) => !!got && got.every((v, i) => Math.abs(v - want[i]!) <= 3);
      assert.ok(near(first.pixels[spawn], COLOURS.boot), `spawn ${first.pixels[spawn]}`);
      const fetched = first.path.filter((lb) => near(first.pixels[lb], COLOURS.network));
      assert.ok(fetched.length > 0, `no landblock from the network: ${first.path.map((lb) => first.pixels[lb])}`);
      // The second walk finds in the cache what the first fetched.
      for (const lb of fetched) assert.ok(near(second.pixels[lb], COLOURS.cache), `0x${lb.toString(16)}: ${second.pixels[lb]}`);
      assert.ok(Object.values(first.pixels).some((p) => near(p, COLOURS.unvisited)), "landblocks not visited are drawn");
      await page.context().close();
    }
  });

  test("the demo shows a texture it decodes beside the hex view", async () => {
    const server = await serve(v3);
    const v2 = bakedWorld().v2;
    // A DXT1 texture and a direct-colour one, read here from the schema 2 shards.
    const textures = Array.from(v3FileIds(v3, "eor/portal")).filter((id) => id >>> 24 === 0x06).map((id) => {
      const header = readTexture(readBytes(join(v2, "shards", namespaceSlug("eor/portal"), `0x${hex8(id)}.bin`)));
      return { ...header, id };
    });
    const wanted = [TEXTURE_FORMATS.DXT1, TEXTURE_FORMATS.A8R8G8B8];
    const chosen = wanted.map((format) => textures.find((t) => t.format === format)).filter((t) => t !== undefined);
    assert.ok(chosen.length > 0, "the sample world has textures of the common formats");
    const page = await openDemo(server.pageUrl);
    await page.waitForSelector(".status.ok");
    for (const t of chosen) {
      await page.selectOption("#namespace", "eor/portal");
      await page.fill("#file-id", `0x${hex8(t.id)}`);
      await page.click("#fetch");
      // The view stays shown from the texture before: wait for this one's caption, not only for the view.
      const name = t.format === TEXTURE_FORMATS.DXT1 ? "DXT1" : "A8R8G8B8";
      const caption = `${t.width}×${t.height} ${name}`;
      await page.waitForSelector("#texture-view:not([hidden])");
      await page
        .waitForFunction((want) => document.querySelector("#texture-caption")?.textContent === want, caption, { timeout: 10_000 })
        .catch(() => undefined);
      const shown = await page.evaluate(() => {
        const canvas = document.querySelector("#texture") as HTMLCanvasElement;
        const data = canvas.getContext("2d")!.getImageData(0, 0, canvas.width, canvas.height).data;
        return { caption: document.querySelector("#texture-caption")!.textContent, size: [canvas.width, canvas.height], first: Array.from(data.subarray(0, 4)) };
      });
      assert.deepEqual([shown.caption, shown.size], [caption, [t.width, t.height]]);
      if (t.format === TEXTURE_FORMATS.A8R8G8B8 && t.pixels[3] === 255) {
        assert.deepEqual(shown.first, [t.pixels[2], t.pixels[1], t.pixels[0], 255]);
      }
    }
    // Not a texture: no image.
    await page.selectOption("#namespace", "eor/cell");
    await page.fill("#file-id", "0xA9B4FFFE");
    await page.click("#fetch");
    await page.waitForSelector("#texture-view[hidden]", { state: "attached" });
    await page.context().close();
  });
});
