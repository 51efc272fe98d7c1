// The C++ programs' signed releases, read by this client: keys made by
// mosaicor-publish keygen, the root by mosaicor-publish root, the manifest
// signed by mosaicor-publish with --sign-key.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { webcrypto } from "node:crypto";
import { cpSync, mkdirSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";

import { MosaicorError } from "../src/errors.js";
import { hex8 } from "../src/hex.js";
import { MemoryStateStore } from "../src/release_state.js";
import { openTree } from "../src/tree.js";
import { bakedWorld, directoryFetch, run, scratchDir, tool } from "./support/fixtures.js";

const subtle = webcrypto.subtle as unknown as SubtleCrypto;

test("a release signed by mosaicor-publish opens under its root key, and is refused under another", async () => {
  const { v3 } = bakedWorld();
  const dir = join(scratchDir(), "signed-by-publish");
  const remote = join(dir, "remote");
  mkdirSync(dir, { recursive: true });
  cpSync(v3, remote, { recursive: true });
  const keygen = (name: string) => /public key: (\S+)/.exec(run("mosaicor-publish", ["keygen", join(dir, name)]))![1]!;
  const [rootKey, releaseKey, otherRoot] = [keygen("root.pem"), keygen("release.pem"), keygen("other.pem")];
  run("mosaicor-publish", ["root", remote, "--root-key", join(dir, "root.pem"), "--release-key", releaseKey]);
  run("mosaicor-publish", ["sign", v3, remote, "--sign-key", join(dir, "release.pem")]);

  const origin = directoryFetch(remote);
  const state = new MemoryStateStore();
  const tree = await openTree(origin.url, { fetch: origin.fetch, subtle, rootKey, state });
  assert.equal(tree.version, 3);
  const label = tree.namespaces[0]!;
  const catalog = await tree.catalog(label);
  const id = catalog.fileIds[catalog.length >> 1]!;
  const expected = execFileSync(tool("mosaicor-inspect"), ["get", v3, label, `0x${hex8(id)}`]);
  assert.deepEqual(await tree.get(label, id), new Uint8Array(expected));
  assert.deepEqual(await state.load(), { root_version: 1, channels: { default: 1 } });

  await assert.rejects(openTree(origin.url, { fetch: origin.fetch, subtle, rootKey: otherRoot }), (e: MosaicorError) =>
    e.kind === "untrusted" && e.message === "no root version is signed by the pinned root key");
});
