// Figures of the web client in headless Chromium against a loopback nginx
// serving a baked sample world with the shipped configuration:
//
//   npm run bench -- [tiny|small|full] [TREE_DIR]
//
// With TREE_DIR (a schema 2 output), that tree is served instead of a world
// generated and baked here. Prints Markdown; bench/WEB_RESULTS.md records a run.
import { readdirSync, readFileSync, statSync } from "node:fs";
import { cpus, loadavg } from "node:os";
import { join } from "node:path";

import { decodeCatalog } from "../src/catalog.js";
import { demoPage, launch } from "../test/support/browser.js";
import { bakedWorld } from "../test/support/fixtures.js";
import { NginxOrigin } from "../test/support/nginx.js";

const scale = (process.argv[2] ?? "small") as "tiny" | "small" | "full";
const tree = process.argv[3] ?? bakedWorld(scale).v2;
const catalogs = readdirSync(join(tree, "manifest")).map((name) => ({ name, size: statSync(join(tree, "manifest", name)).size }));
const largest = catalogs.sort((a, b) => b.size - a.size)[0]!;

// The same decoder in this Node process, timed in CPU time: what a core
// does, whatever else the shared machine runs.
const catalogFile = new Uint8Array(readFileSync(join(tree, "manifest", largest.name)));
const cpuStart = process.cpuUsage();
let decoded = 0;
while (process.cpuUsage(cpuStart).user < 3e6) {
  decodeCatalog(catalogFile);
  decoded++;
}
const cpuUsed = process.cpuUsage(cpuStart);
const cpuSeconds = (cpuUsed.user + cpuUsed.system) / 1e6;
const nodeCatalogMbPerCpuS = (decoded * catalogFile.length) / 1e6 / cpuSeconds;

const origin = await NginxOrigin.start(tree);
const browser = await launch();
try {
  const page = await demoPage(browser, origin.url);
  // With the page's modules loaded, requests go straight to nginx: a route
  // left in place would pass every request through the driver.
  await page.evaluate(() => import(new URL("session_walk.js", location.href).href));
  await page.unrouteAll();

  // Catalog decoding in the page, timed in the CPU time of the page's main
  // thread (DevTools' ThreadTime): the code's own speed on a core, which the
  // wall clock of a shared machine does not show.
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("Performance.enable", { timeDomain: "threadTicks" });
  await page.evaluate(async ({ url, catalog }) => {
    (globalThis as any).catalogBytes = new Uint8Array(await (await fetch(new URL(`manifest/${catalog}`, url))).arrayBuffer());
  }, { url: origin.url, catalog: largest.name });
  const threadSeconds = async () =>
    (await cdp.send("Performance.getMetrics")).metrics.find((m) => m.name === "ThreadTime")!.value;
  const decodes = 20;
  const before = await threadSeconds();
  await page.evaluate((n) => {
    for (let i = 0; i < n; i++) (globalThis as any).mosaicor.decodeCatalog((globalThis as any).catalogBytes);
  }, decodes);
  const chromiumCatalogMbPerCpuS = (decodes * largest.size) / 1e6 / ((await threadSeconds()) - before);
  await cdp.send("Performance.disable");
  const figures = await page.evaluate(
    async ({ url, catalog }) => {
      const m = (globalThis as any).mosaicor;
      const { sessionWalk } = await import(new URL("session_walk.js", location.href).href);
      const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[xs.length >> 1]!;
      const out: Record<string, unknown> = { userAgent: navigator.userAgent };

      // Catalog decoding, CRC-32 included, on the largest catalog. The best
      // run is what the code does when it has a core; the median is what a
      // shared machine gave it.
      const catalogBytes = new Uint8Array(await (await fetch(new URL(`manifest/${catalog}`, url))).arrayBuffer());
      let entries = 0;
      const decodeMs: number[] = [];
      for (let run = 0; run < 15; run++) {
        // Small catalogs are decoded many times a run, for the timer's sake.
        let rounds = 0;
        const t = performance.now();
        do {
          entries = m.decodeCatalog(catalogBytes).length;
          rounds++;
        } while (performance.now() - t < 100);
        decodeMs.push((performance.now() - t) / rounds);
      }
      const rate = (ms: number) => catalogBytes.length / 1e6 / (ms / 1e3);
      out.catalog = { bytes: catalogBytes.length, entries, bestMbPerS: rate(Math.min(...decodeMs)), medianMbPerS: rate(median(decodeMs)) };

      // Verification of 2 KB resources: SHA-256 with WebCrypto, one at a time
      // and all at once, three runs of each.
      const count = 20000;
      const blobs = Array.from({ length: count }, (_, i) => {
        const b = new Uint8Array(2048);
        crypto.getRandomValues(b);
        b[0] = i & 0xff;
        return b;
      });
      const subtle = crypto.subtle;
      const sequential: number[] = [];
      const parallel: number[] = [];
      let t = 0;
      for (let run = 0; run < 3; run++) {
        t = performance.now();
        for (const b of blobs) await m.sha256Hex(subtle, b);
        sequential.push(count / ((performance.now() - t) / 1e3));
        t = performance.now();
        await Promise.all(blobs.map((b) => m.sha256Hex(subtle, b)));
        parallel.push(count / ((performance.now() - t) / 1e3));
      }
      out.digest = {
        count,
        sequentialBestPerS: Math.max(...sequential),
        sequentialMedianPerS: median(sequential),
        parallelBestPerS: Math.max(...parallel),
        parallelMedianPerS: median(parallel),
      };

      // IndexedDB: 20,000 entries of 2 KB, in batches of 512.
      const name = `bench-${Date.now()}`;
      const cache = await m.openIndexedDbCache({ name, budgetBytes: 1 << 30 });
      const keys = blobs.map((_, i) => i.toString(16).padStart(32, "0"));
      t = performance.now();
      for (let i = 0; i < count; i += 512) await cache.putMany(keys.slice(i, i + 512).map((k: string, j: number) => [k, blobs[i + j]]));
      const putMs = performance.now() - t;
      t = performance.now();
      let found = 0;
      for (let i = 0; i < count; i += 512) found += (await cache.getMany(keys.slice(i, i + 512))).filter(Boolean).length;
      const getMs = performance.now() - t;
      // Eviction: a budget of half the entries, then one more batch.
      const small = await m.openIndexedDbCache({ name, budgetBytes: (count / 2) * 2048 });
      t = performance.now();
      await small.putMany([["f".repeat(32), blobs[0]]]);
      const evictMs = performance.now() - t;
      out.indexedDb = { count, putPerS: count / (putMs / 1e3), getPerS: count / (getMs / 1e3), found, evictHalfMs: evictMs, after: await small.usage() };
      cache.close();
      small.close();
      await new Promise((r) => { const d = indexedDB.deleteDatabase(name); d.onsuccess = d.onerror = d.onblocked = r; });

      // The session walk, cold (nothing cached), then again with a warm
      // IndexedDB cache in a new session.
      const walkCache = await m.openIndexedDbCache({ name: `${name}-walk`, budgetBytes: 1 << 30 });
      const cold = await m.openTree(url, { cache: walkCache });
      out.walkCold = await sessionWalk(cold, { steps: 50, seed: 1 });
      const warm = await m.openTree(url, { cache: walkCache });
      out.walkWarm = await sessionWalk(warm, { steps: 50, seed: 1 });
      const boot = await m.openTree(url);
      const bootStart = performance.now();
      await boot.bootPack();
      const bootMs = performance.now() - bootStart;
      out.walkAfterBoot = { ...(await sessionWalk(boot, { steps: 50, seed: 1 })), bootMs };
      delete (out.walkCold as any).path;
      delete (out.walkWarm as any).path;
      delete (out.walkAfterBoot as any).path;
      return out;
    },
    { url: origin.url, catalog: largest.name },
  );
  const machine = { cpus: cpus().length, cpu: cpus()[0]?.model, loadAverage: loadavg(), node: process.version };
  console.log(JSON.stringify({ scale, tree, machine, nodeCatalogMbPerCpuS, chromiumCatalogMbPerCpuS, ...figures }, null, 2));
} finally {
  await browser.close();
  await origin.stop();
}
