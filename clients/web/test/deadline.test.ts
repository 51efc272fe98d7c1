// Calls give up on an origin that trickles: at their timeout, or when the
// caller aborts, with a MosaicorError, and their downloads are stopped.
import assert from "node:assert/strict";
import { webcrypto } from "node:crypto";
import { after, before, describe, test } from "node:test";

import { openTree } from "../src/tree.js";
import { bakedWorld, rejection, v3FileIds } from "./support/fixtures.js";
import { SlowOrigin } from "./support/slow_origin.js";

const subtle = webcrypto.subtle as unknown as SubtleCrypto;

// A hang here would stall the whole suite: give up on it after a minute.
describe("timeouts and aborts against a trickling origin", { timeout: 60_000 }, () => {
  const { v3 } = bakedWorld();
  const keys = Array.from(v3FileIds(v3, "eor/portal").subarray(0, 40), (id) => ["eor/portal", id] as [string, number]);
  let packs: SlowOrigin;
  let manifest: SlowOrigin;
  before(async () => {
    packs = await SlowOrigin.start(v3, (path) => path.startsWith("packs/"));
    manifest = await SlowOrigin.start(v3, (path) => path === "manifest.json");
  });
  after(async () => {
    await packs.stop();
    await manifest.stop();
  });

  test("openTree times out on a manifest that trickles, and stops reading it", async () => {
    const began = Date.now();
    const e = await rejection(openTree(manifest.url, { subtle, timeoutMs: 300 }));
    assert.deepEqual([e.kind, e.message, e.url], [
      "timeout",
      `open "${manifest.url}manifest.json": timed out after 300 ms`,
      `${manifest.url}manifest.json`,
    ]);
    assert.ok(Date.now() - began < 3000, `${Date.now() - began} ms`);
    await new Promise((r) => setTimeout(r, 100));
    assert.deepEqual(manifest.closedEarly, ["manifest.json"]);
  });

  test("getMany times out on trickling packs, by its own limit or the tree's; an abort stops it too", async () => {
    const tree = await openTree(packs.url, { subtle, timeoutMs: 400 });
    let e = await rejection(tree.getMany(keys));
    assert.deepEqual([e.kind, e.message], ["timeout", `getMany of 40 resources of "${packs.url}": timed out after 400 ms`]);
    e = await rejection(tree.get(keys[0]![0], keys[0]![1], { timeoutMs: 200 }));
    assert.deepEqual([e.kind, e.message], ["timeout", `getMany of 1 resource of "${packs.url}": timed out after 200 ms`]);

    const controller = new AbortController();
    const untimed = await openTree(packs.url, { subtle, timeoutMs: 0 });
    setTimeout(() => controller.abort(), 200);
    e = await rejection(untimed.getMany(keys, { signal: controller.signal }));
    assert.deepEqual([e.kind, e.message], ["aborted", `getMany of 40 resources of "${packs.url}": aborted`]);
    // Already aborted: nothing is asked for.
    const requests = untimed.stats.requests;
    e = await rejection(untimed.bootPack({ signal: controller.signal }));
    assert.equal(e.kind, "aborted");
    assert.equal(untimed.stats.requests, requests);
    await new Promise((r) => setTimeout(r, 100));
    assert.ok(packs.closedEarly.length >= 3, `closed: ${packs.closedEarly}`);
  });

  test("a call that shares a fetch another call gave up on fetches it itself", async () => {
    // The catalogs come fast; only the packs trickle. The first call's abort
    // must not fail the second, which waits on the same entries.
    const tree = await openTree(packs.url, { subtle, timeoutMs: 0 });
    await tree.catalog("eor/portal");
    const first = new AbortController();
    const small = keys.slice(0, 1);
    const one = tree.getMany(small, { signal: first.signal });
    const two = tree.getMany(small, { timeoutMs: 500 });
    first.abort();
    assert.equal((await rejection(one)).kind, "aborted");
    // The second then fetches on its own, and times out on its own terms.
    const e = await rejection(two);
    assert.deepEqual([e.kind, e.message], ["timeout", `getMany of 1 resource of "${packs.url}": timed out after 500 ms`]);
  });
});
