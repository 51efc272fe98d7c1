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
import { launch } from "../support/browser.js";
import { DemoServer } from "../support/demo_server.js";
import { bakedWorld, readBytes, scratchDir, v3FileIds } from "../support/fixtures.js";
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
});
