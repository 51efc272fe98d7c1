import assert from "node:assert/strict";
import { webcrypto } from "node:crypto";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, test } from "node:test";

import { ed25519Verifier, fallbackVerifier, hasWebCryptoEd25519 } from "../src/ed25519.js";
import { MosaicorError } from "../src/errors.js";
import { LocalStorageStateStore, MemoryStateStore, type ReleaseState } from "../src/release_state.js";
import { pae } from "../src/signing.js";
import { openTree } from "../src/tree.js";
import { bakedWorld, directoryFetch } from "./support/fixtures.js";
import { envelope, jsonBytes, manifestEnvelope, newKey, rootEnvelope, rootFiles, type TestKey } from "./support/signer.js";

const subtle = webcrypto.subtle as unknown as SubtleCrypto;

describe("signed releases", () => {
  const { v3 } = bakedWorld();
  const manifest = JSON.parse(readFileSync(join(v3, "manifest.json"), "utf8"));
  const [root1, root2, release1, release2, stranger] = [newKey(), newKey(), newKey(), newKey(), newKey()];
  const EXPIRES = "2027-01-12T08:05:09Z";
  const expiresAt = Date.parse(EXPIRES);

  interface Scenario {
    roots?: Array<Record<string, unknown>>;
    /** What manifest.json (or the channel's) holds. */
    served?: unknown;
    channel?: string;
    pinned?: TestKey;
    seen?: ReleaseState;
    now?: number;
    store?: MemoryStateStore;
  }

  const oneRoot = () => [rootEnvelope(1, root1, [release1, release2], 1, [root1])];
  async function openSigned(s: Scenario) {
    const files = rootFiles(s.roots ?? oneRoot());
    const path = s.channel ? `channels/${s.channel}/manifest.json` : "manifest.json";
    files.set(path, jsonBytes(s.served ?? manifestEnvelope(manifest, [release1], { expires: EXPIRES, version: 9 })));
    const origin = directoryFetch(v3, undefined, files);
    const state = s.store ?? new MemoryStateStore();
    if (s.seen) await state.save(s.seen);
    const tree = await openTree(origin.url, {
      fetch: origin.fetch,
      subtle,
      rootKey: (s.pinned ?? root1).text,
      channel: s.channel,
      state,
      now: () => s.now ?? expiresAt - 1000,
    });
    return { tree, state };
  }

  test("a release signed under a followed rotation opens, reads, and records what it saw", async () => {
    const rotated = [
      rootEnvelope(1, root1, [release1], 1, [root1]),
      rootEnvelope(2, root2, [release2], 1, [root1, root2]),
    ];
    const served = manifestEnvelope(manifest, [release2], { expires: EXPIRES, version: 9 });
    for (const pinned of [root1, root2]) {
      const { tree, state } = await openSigned({ roots: rotated, served, pinned, now: expiresAt + 4 * 60 * 1000 });
      assert.equal(tree.version, 3);
      const boot = await tree.bootPack();
      assert.ok([...boot.list()].length > 0);
      assert.deepEqual(await state.load(), { root_version: 2, channels: { default: 9 } });
    }
  });

  test("the attacks are refused with their own messages", async () => {
    const altered = manifestEnvelope(manifest, [release1], { expires: EXPIRES });
    const body = JSON.parse(atob(altered.payload as string));
    body.manifest.packs[0].size += 1;
    altered.payload = btoa(JSON.stringify(body));
    const cases: Array<[string, Scenario, string]> = [
      ["altered payload", { served: altered }, `signature by key ${release1.keyid} does not verify`],
      ["unknown key", { served: manifestEnvelope(manifest, [stranger]) }, "signature by an unknown key"],
      ["replay after a newer one was seen", { served: manifestEnvelope(manifest, [release1], { version: 7 }), seen: { root_version: 1, channels: { default: 9 } } },
        "release version 7 is older than version 9 already seen"],
      ["expired past the allowed skew", { now: expiresAt + 6 * 60 * 1000 }, `release expired at ${EXPIRES}`],
      ["wrong channel", { channel: "stable", served: manifestEnvelope(manifest, [release1], { channel: "beta" }) },
        "release is for channel beta, not stable"],
      ["forged rotation", { roots: [oneRoot()[0]!, rootEnvelope(2, root2, [stranger], 1, [root2])], served: manifestEnvelope(manifest, [stranger]) },
        "root version 2 is not signed by the root key of version 1"],
      ["rotation signed by the old root key alone", { roots: [oneRoot()[0]!, rootEnvelope(2, root2, [release1], 1, [root1])] },
        "root version 2 is not signed by its own root key"],
      ["older root than seen", { seen: { root_version: 3, channels: {} } }, "root version 1 is older than version 3 already seen"],
      ["unsigned under a root key", { served: manifest }, "manifest is not signed"],
      ["no version carries the pinned key", { pinned: stranger }, "no root version is signed by the pinned root key"],
      ["fewer valid signatures than the threshold", { roots: [rootEnvelope(1, root1, [release1, release2], 2, [root1])] },
        "1 valid signatures by release keys, but 2 are required"],
    ];
    for (const [name, scenario, message] of cases) {
      try {
        await openSigned(scenario);
        assert.fail(`${name}: opened`);
      } catch (e) {
        assert.ok(e instanceof MosaicorError, `${name}: ${e}`);
        assert.deepEqual([e.kind, e.message], ["untrusted", message], name);
      }
    }
  });

  test("a release with a payload of several MiB opens (its base64 is checked without deep recursion)", async () => {
    const padding = "x".repeat(4 << 20);
    const served = manifestEnvelope(manifest, [release1], { expires: EXPIRES, padding } as { expires: string });
    const { tree } = await openSigned({ served });
    assert.equal(tree.version, 3);
  });

  test("files must be the ones the signed manifest names", async () => {
    const named = structuredClone(manifest);
    named.namespaces[0].sha256 = "0".repeat(64);
    const { tree } = await openSigned({ served: manifestEnvelope(named, [release1]) });
    await assert.rejects(tree.catalog(named.namespaces[0].label), (e: MosaicorError) =>
      e.kind === "integrity" && /^catalog "http:\/\/tree\.test\/manifest\/.*": not the size and SHA-256 the manifest lists$/.test(e.message));
  });

  test("envelopes of another type, too many signatures or bad base64, and an endless root history, are malformed", async () => {
    const wrongType = envelope("application/json", { channel: "default" }, [release1]);
    const many = manifestEnvelope(manifest, Array(17).fill(release1));
    const badBase64 = { ...manifestEnvelope(manifest, [release1]), payload: "not base64!" };
    for (const served of [wrongType, many, badBase64]) {
      await assert.rejects(openSigned({ served }), (e: MosaicorError) => e.kind === "malformed" && e.url === "http://tree.test/manifest.json");
    }
    // A signed manifest that does not parse is refused, and not recorded as seen.
    const store = new MemoryStateStore();
    const broken = manifestEnvelope({ ...manifest, packs: 5 }, [release1]);
    await assert.rejects(openSigned({ served: broken, store }), (e: MosaicorError) =>
      e.message === `manifest "http://tree.test/manifest.json": field 'packs' must be an array, found an unsigned integer`);
    assert.deepEqual(await store.load(), { root_version: 0, channels: {} });
    const endless = [rootEnvelope(1, root1, [release1], 1, [root1]), rootEnvelope(1e9, root1, [release1], 1, [root1])];
    await assert.rejects(openSigned({ roots: endless }), (e: MosaicorError) =>
      e.kind === "malformed" && e.message === '"http://tree.test/root.json": root version 1000000000 is past the 1024 versions this reader walks');
  });
});

test("WebCrypto's Ed25519 (which Node has since 18.4) and the fallback agree", async () => {
  assert.equal(await hasWebCryptoEd25519(subtle), true);
  const key = newKey();
  const message = pae("t", new Uint8Array([1, 2, 3]));
  const signature = key.sign(message);
  const other = signature.slice();
  other[10]! ^= 1;
  for (const verify of [await ed25519Verifier(subtle), await fallbackVerifier(subtle)]) {
    assert.equal(await verify(key.publicKey, signature, message), true);
    assert.equal(await verify(key.publicKey, other, message), false);
    assert.equal(await verify(key.publicKey, signature.subarray(1), message), false);
  }
});

test("the localStorage state store keeps the state whole and ignores what it did not write", async () => {
  const items = new Map<string, string>();
  const storage = { getItem: (k: string) => items.get(k) ?? null, setItem: (k: string, v: string) => void items.set(k, v) };
  const store = new LocalStorageStateStore("s", storage);
  assert.deepEqual(await store.load(), { root_version: 0, channels: {} });
  await store.save({ root_version: 2, channels: { default: 9, beta: 3 } });
  assert.deepEqual(await new LocalStorageStateStore("s", storage).load(), { root_version: 2, channels: { default: 9, beta: 3 } });
  items.set("s", '{"root_version":"x","channels":{"default":1.5,"beta":4}}');
  assert.deepEqual(await store.load(), { root_version: 0, channels: { beta: 4 } });
});
