// Figures of the web client in headless Chromium against a loopback nginx
// serving a baked sample world with the shipped configuration:
//
//   npm run bench -- [tiny|small|full] [TREE_DIR [TREE3_DIR [TREE3_NEXT_DIR]]]
//
// With TREE_DIR (a schema 2 output) and TREE3_DIR (schema 3, same world),
// those trees are served instead of a world generated and baked here (schema
// 3 with the bake's default pack size). TREE3_NEXT_DIR, the next release of
// TREE3_DIR baked over a copy of it, adds a returning player: a walk on
// TREE3_DIR's release, then, once the same origin serves the next one, the
// same walk with the cache the first left. Prints JSON; bench/WEB_RESULTS.md records a run.
import { copyFileSync, cpSync, existsSync, readdirSync, readFileSync, renameSync, rmSync, statSync } from "node:fs";
import { cpus, loadavg } from "node:os";
import { join } from "node:path";

import type { Browser, Page } from "playwright-core";

import { decodeCatalog } from "../src/catalog.js";
import { decodePack, unpackEntry } from "../src/pack.js";
import { demoPage, launch } from "../test/support/browser.js";
import { bakedWorld, run, scratchDir } from "../test/support/fixtures.js";
import { NginxOrigin } from "../test/support/nginx.js";

const scale = (process.argv[2] ?? "small") as "tiny" | "small" | "full";
const tree = process.argv[3] ?? bakedWorld(scale).v2;
const tree3 = process.argv[4] ?? bakeSchema3();
const tree3Next = process.argv[5];

// The fixtures' schema 3 bake uses small packs for the tests' sake; the
// figures need the packs a release has.
function bakeSchema3(): string {
  const { world } = bakedWorld(scale);
  const out = join(scratchDir(), `${scale}-v3-default`);
  if (!existsSync(join(out, "manifest.json"))) {
    run("mosaicor", [
      "--eor-portal", join(world, "client_portal.dat"),
      "--eor-cell", join(world, "client_cell_1.dat"),
      "--eor-local", join(world, "client_local_English.dat"),
      "--output", out, "--manifest-version", "3",
    ]);
  }
  return out;
}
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

// Pack decoding (index, every entry cut out and decompressed) on the largest
// pack, in CPU time too.
const largestPack = readdirSync(join(tree3, "packs")).map((name) => ({ name, size: statSync(join(tree3, "packs", name)).size })).sort((a, b) => b.size - a.size)[0]!;
const packFile = new Uint8Array(readFileSync(join(tree3, "packs", largestPack.name)));
const unpackAll = () => {
  let bytes = 0;
  for (const e of decodePack(packFile)) bytes += unpackEntry(e, packFile.subarray(e.offset, e.offset + e.storedLength)).length;
  return bytes;
};
const packCpuStart = process.cpuUsage();
let unpacked = 0;
while (process.cpuUsage(packCpuStart).user < 3e6) unpacked += unpackAll();
const packCpu = process.cpuUsage(packCpuStart);
const nodePackMbPerCpuS = unpacked / 1e6 / ((packCpu.user + packCpu.system) / 1e6);

// The session walks of one tree, each cold session in a browser context of
// its own: a context's HTTP cache would serve a later "cold" session what an
// earlier one fetched (immutable shards and packs, ranges included). Each
// walk also reports what came over the wire: a response the HTTP cache
// served has a transferSize of 0, any other its headers and body as sent;
// the library's stats count the bodies it read, from either.
// The demo page of `url`'s origin with `measuredWalk(tree, path)`: the
// session walk, and what came over the wire for it.
async function walkPage(browser: Browser, url: string): Promise<Page> {
  const page = await demoPage(browser, url);
  await page.evaluate(async () => {
    const { sessionWalk } = await import(new URL("session_walk.js", location.href).href);
    performance.setResourceTimingBufferSize(1 << 20);
    (globalThis as any).measuredWalk = async (tree: unknown, path?: number[]) => {
      performance.clearResourceTimings();
      const walk = await sessionWalk(tree, { steps: 50, seed: 1, path });
      const responses = performance.getEntriesByType("resource") as PerformanceResourceTiming[];
      return {
        ...walk,
        fromHttpCache: responses.filter((r) => r.transferSize === 0).length,
        transferBytes: responses.reduce((sum, r) => sum + r.transferSize, 0),
      };
    };
  });
  // With the page's modules loaded, requests go straight to nginx: a route
  // left in place would pass every request through the driver.
  await page.unrouteAll();
  return page;
}

async function sessionWalks(
  browser: Browser,
  url: string,
  { rangeGaps = [], path }: { rangeGaps?: number[]; path?: number[] } = {},
): Promise<Record<string, any>> {
  type Where = { url: string; rangeGap?: number; path?: number[] };
  const inFreshPage = async <T>(session: (where: Where) => Promise<T>, rangeGap?: number): Promise<T> => {
    const page = await walkPage(browser, url);
    try {
      return await page.evaluate(session, { url, rangeGap, path });
    } finally {
      await page.context().close();
    }
  };
  // From nothing to the spawn landblock's records located: the requests,
  // each waiting for the one before (the manifest, then the catalog, or the
  // head and the landblock's page), and the index bytes they brought.
  const walks: Record<string, any> = {
    spawn: await inFreshPage(async ({ url }) => {
      const tree = await (globalThis as any).mosaicor.openTree(url);
      await tree.locate("eor/cell", 0xa9b4fffe);
      return { roundTrips: tree.stats.requests, indexRequests: tree.stats.indexRequests, indexBytes: tree.stats.indexBytes };
    }),
  };
  // Cold, then again in a new session with the IndexedDB cache the first
  // filled (and the HTTP cache it left, as a returning browser has).
  Object.assign(walks, await inFreshPage(async ({ url, path }) => {
    const m = (globalThis as any).mosaicor;
    const walk = (globalThis as any).measuredWalk;
    const cache = await m.openIndexedDbCache({ name: "walk", budgetBytes: 1 << 30 });
    const walkCold = await walk(await m.openTree(url, { cache }), path);
    const walkWarm = await walk(await m.openTree(url, { cache }), path);
    cache.close();
    return { walkCold, walkWarm };
  }));
  walks.walkAfterBoot = await inFreshPage(async ({ url, path }) => {
    const tree = await (globalThis as any).mosaicor.openTree(url);
    const bootStart = performance.now();
    await tree.bootPack();
    const bootMs = performance.now() - bootStart;
    return { ...(await (globalThis as any).measuredWalk(tree, path)), bootMs };
  });
  // Wider merge gaps: fewer requests for more bytes between the entries.
  for (const gap of rangeGaps) {
    walks[`walkColdGap${gap >> 10}k`] = await inFreshPage(
      async ({ url, rangeGap, path }) => (globalThis as any).measuredWalk(await (globalThis as any).mosaicor.openTree(url, { rangeGap }), path),
      gap,
    );
  }
  return walks;
}

// A returning player: the walk on release N, then, once the origin serves
// release N + 1 (its manifest.json put in place last, as a publish does),
// the same walk in the same page with the cache the first left. The origin
// serves a copy of the next release's tree, which holds both releases'
// files, with release N's manifest.json at first.
async function returningWalk(browser: Browser, releaseTree: string, nextTree: string, path: number[]): Promise<unknown> {
  const live = join(scratchDir(), "returning-live");
  rmSync(live, { recursive: true, force: true });
  cpSync(nextTree, live, { recursive: true });
  const publish = (from: string) => {
    copyFileSync(join(from, "manifest.json"), join(live, "manifest.json.new"));
    renameSync(join(live, "manifest.json.new"), join(live, "manifest.json"));
  };
  publish(releaseTree);
  const origin = await NginxOrigin.start(live);
  try {
    const page = await walkPage(browser, origin.url);
    try {
      await page.evaluate(async ({ url, path }) => {
        const m = (globalThis as any).mosaicor;
        const cache = await m.openIndexedDbCache({ name: "returning", budgetBytes: 1 << 30 });
        (globalThis as any).returningCache = cache;
        await (globalThis as any).measuredWalk(await m.openTree(url, { cache }), path);
      }, { url: origin.url, path });
      publish(nextTree);
      return await page.evaluate(async ({ url, path }) => {
        const cache = (globalThis as any).returningCache;
        const tree = await (globalThis as any).mosaicor.openTree(url, { cache });
        // What opening cost: the manifest, and the delta and page patches
        // that bring the cached index to this release.
        const opening = { ...tree.stats };
        const walk = await (globalThis as any).measuredWalk(tree, path);
        cache.close();
        return { ...walk, opening };
      }, { url: origin.url, path });
    } finally {
      await page.context().close();
    }
  } finally {
    await origin.stop();
    rmSync(live, { recursive: true, force: true });
  }
}

const origin = await NginxOrigin.start(tree);
const origin3 = await NginxOrigin.start(tree3);
const browser = await launch();
try {
  const page = await demoPage(browser, origin.url);
  // With the page's modules loaded, requests go straight to nginx: a route
  // left in place would pass every request through the driver.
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
      return out;
    },
    { url: origin.url, catalog: largest.name },
  );
  const walks = await sessionWalks(browser, origin.url);
  // Schema 3: the same walks against the packed tree, then in a fresh page
  // pack decoding (index, ranges cut out, zstd, SHA-256) on its largest pack.
  // The schema 2 walk's path: a paged index walks it as given instead of
  // learning which landblocks exist from whole catalogs.
  const walks3 = await sessionWalks(browser, origin3.url, { rangeGaps: [64 << 10], path: walks.walkCold.path });
  if (tree3Next) walks3.walkReturning = await returningWalk(browser, tree3, tree3Next, walks.walkCold.path);
  const page3 = await demoPage(browser, origin3.url);
  await page3.unrouteAll();
  const cdp3 = await page3.context().newCDPSession(page3);
  await cdp3.send("Performance.enable", { timeDomain: "threadTicks" });
  await page3.evaluate(async ({ url, pack }) => {
    (globalThis as any).packBytes = new Uint8Array(await (await fetch(new URL(`packs/${pack}`, url))).arrayBuffer());
  }, { url: origin3.url, pack: largestPack.name });
  const thread3 = async () => (await cdp3.send("Performance.getMetrics")).metrics.find((m) => m.name === "ThreadTime")!.value;
  const packThreadStart = await thread3();
  const pagePackBytes = await page3.evaluate(() => {
    const m = (globalThis as any).mosaicor;
    const file = (globalThis as any).packBytes as Uint8Array;
    let bytes = 0;
    for (let run = 0; run < 5; run++) {
      for (const e of m.decodePack(file)) bytes += m.unpackEntry(e, file.subarray(e.offset, e.offset + e.storedLength)).length;
    }
    return bytes;
  });
  const chromiumPackMbPerCpuS = pagePackBytes / 1e6 / ((await thread3()) - packThreadStart);
  await cdp3.send("Performance.disable");
  const schema3 = await page3.evaluate(
    async ({ url, pack }) => {
      const m = (globalThis as any).mosaicor;
      const out: Record<string, unknown> = {};
      const file = new Uint8Array(await (await fetch(new URL(`packs/${pack}`, url))).arrayBuffer());
      const entries = m.decodePack(file);
      const unpackAll = () => {
        let bytes = 0;
        for (const e of entries) bytes += m.unpackEntry(e, file.subarray(e.offset, e.offset + e.storedLength)).length;
        return bytes;
      };
      const runs: number[] = [];
      let uncompressed = 0;
      for (let run = 0; run < 7; run++) {
        const t = performance.now();
        uncompressed = unpackAll();
        runs.push(performance.now() - t);
      }
      const t = performance.now();
      const outputs = entries.map((e: any) => m.unpackEntry(e, file.subarray(e.offset, e.offset + e.storedLength)));
      await Promise.all(outputs.map((b: Uint8Array) => m.sha256Hex(crypto.subtle, b)));
      const withDigestMs = performance.now() - t;
      const best = Math.min(...runs);
      const median = [...runs].sort((a, b) => a - b)[runs.length >> 1]!;
      out.packDecode = {
        packBytes: file.length,
        entries: entries.length,
        zstdEntries: entries.filter((e: any) => e.codec === 1).length,
        uncompressedBytes: uncompressed,
        bestMbPerS: uncompressed / 1e6 / (best / 1e3),
        medianMbPerS: uncompressed / 1e6 / (median / 1e3),
        withDigestMbPerS: uncompressed / 1e6 / (withDigestMs / 1e3),
      };
      return out;
    },
    { url: origin3.url, pack: largestPack.name },
  );
  const packs = readdirSync(join(tree3, "packs")).length;
  const machine = { cpus: cpus().length, cpu: cpus()[0]?.model, loadAverage: loadavg(), node: process.version };
  console.log(
    JSON.stringify(
      { scale, tree, tree3, packs, machine, nodeCatalogMbPerCpuS, chromiumCatalogMbPerCpuS, nodePackMbPerCpuS, chromiumPackMbPerCpuS, ...figures, ...walks, schema3: { ...walks3, ...schema3 } },
      null,
      2,
    ),
  );
} finally {
  await browser.close();
  await origin.stop();
  await origin3.stop();
}
