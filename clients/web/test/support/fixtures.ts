// Fixtures written by the C++ programs while the tests run: a sample world
// from mosaicor-sample, baked by mosaicor in both schemas. Nothing is checked
// in; everything lives in one temporary directory removed at exit.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { chmodSync, existsSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";

import { decodePackedCatalog } from "../../src/catalog_v2.js";
import { MosaicorError } from "../../src/errors.js";

/** The repository's root (this file is clients/web/dist/test/support/fixtures.js). */
export const repoRoot = fileURLToPath(new URL("../../../../../", import.meta.url));
/** Where the C++ programs are: MOSAICOR_BUILD_DIR, or the repository's build/. */
export const buildDir = process.env.MOSAICOR_BUILD_DIR ?? join(repoRoot, "build");

export function tool(name: "mosaicor" | "mosaicor-sample" | "mosaicor-inspect" | "mosaicor-publish"): string {
  const folder = { mosaicor: "bake", "mosaicor-sample": "sample", "mosaicor-inspect": "inspect", "mosaicor-publish": "publish" }[name];
  const path = join(buildDir, folder, name);
  if (!existsSync(path)) {
    throw new Error(`${path} is missing: build the C++ programs first (scripts/test does), or set MOSAICOR_BUILD_DIR`);
  }
  return path;
}

export function run(name: Parameters<typeof tool>[0], args: string[]): string {
  // Bakes of throwaway fixtures keep no re-bake state in the user's cache.
  const env = { ...process.env, MOSAICOR_CACHE_DIR: "" };
  return execFileSync(tool(name), args, { encoding: "utf8", maxBuffer: 256 << 20, env });
}

let scratch: string | undefined;
/** A directory for this test process, removed when it exits. */
export function scratchDir(): string {
  if (!scratch) {
    scratch = mkdtempSync(join(tmpdir(), "mosaicor-web-"));
    // nginx's workers, started by root, run as another user that must read the trees.
    chmodSync(scratch, 0o755);
    const dir = scratch;
    process.on("exit", () => rmSync(dir, { recursive: true, force: true }));
  }
  return scratch;
}

export interface BakedWorld {
  /** The generated world: its three DAT files and bundle.qma. */
  world: string;
  v1: string;
  v2: string;
  /** Schema 3, in packs of 64 KiB so that even the tiny world spans several. */
  v3: string;
  /** The same with the paged index (catalog version 3). */
  v3Index: string;
}

const worlds = new Map<string, BakedWorld>();

/** A sample world of `scale`, generated and baked in both schemas once per process. */
export function bakedWorld(scale: "tiny" | "small" | "full" = "tiny", seed = 1): BakedWorld {
  const key = `${scale}-${seed}`;
  const known = worlds.get(key);
  if (known) return known;
  const dir = join(scratchDir(), key);
  const world = join(dir, "world");
  run("mosaicor-sample", [world, "--scale", scale, "--seed", String(seed), "--qma"]);
  const inputs = [
    "--eor-portal", join(world, "client_portal.dat"),
    "--eor-cell", join(world, "client_cell_1.dat"),
    "--eor-local", join(world, "client_local_English.dat"),
  ];
  const baked = { world, v1: join(dir, "v1"), v2: join(dir, "v2"), v3: join(dir, "v3"), v3Index: join(dir, "v3-index") };
  run("mosaicor", [...inputs, "--output", baked.v2]);
  run("mosaicor", [...inputs, "--output", baked.v3, "--manifest-version", "3", "--pack-size", String(64 << 10)]);
  run("mosaicor", [...inputs, "--output", baked.v1, "--manifest-version", "1"]);
  run("mosaicor", [...inputs, "--output", baked.v3Index, "--manifest-version", "3", "--pack-size", String(64 << 10), "--catalog-version", "3"]);
  worlds.set(key, baked);
  return baked;
}

export function readBytes(path: string): Uint8Array {
  const b = readFileSync(path);
  return new Uint8Array(b.buffer, b.byteOffset, b.byteLength);
}

/**
 * A fetch over a directory, for the tree tests in Node: `http://tree.test/x`
 * reads DIR/x (links followed), 404 when it is not there; a single-range
 * request gets its 206 as a web server sends it. `files` are served before
 * the directory's. Every request is counted in
 * `requests`, with its range after a space.
 */
export function directoryFetch(
  root: string,
  edit?: (path: string, bytes: Uint8Array) => Uint8Array,
  files?: ReadonlyMap<string, Uint8Array>,
) {
  const requests: string[] = [];
  const fetchFn = async (input: string, init?: RequestInit): Promise<Response> => {
    const path = decodeURIComponent(new URL(input).pathname).slice(1);
    const range = new Headers(init?.headers).get("Range");
    requests.push(range ? `${path} ${range}` : path);
    let bytes: Uint8Array;
    try {
      bytes = files?.get(path) ?? readBytes(join(root, path));
    } catch {
      return new Response("not found", { status: 404, statusText: "Not Found" });
    }
    if (edit) bytes = edit(path, bytes);
    const wanted = range && /^bytes=(\d+)-(\d+)$/.exec(range);
    if (wanted) {
      const [first, last] = [Number(wanted[1]), Math.min(Number(wanted[2]), bytes.length - 1)];
      const headers = { "Content-Range": `bytes ${first}-${last}/${bytes.length}` };
      return new Response(bytes.slice(first, last + 1) as Uint8Array<ArrayBuffer>, { status: 206, headers });
    }
    return new Response(bytes as Uint8Array<ArrayBuffer>, { status: 200 });
  };
  return { fetch: fetchFn, requests, url: "http://tree.test/" };
}

/** The file ids of a namespace of a schema 3 tree, from the catalog its manifest names. */
export function v3FileIds(tree: string, label: string): Uint32Array {
  const manifest = JSON.parse(readFileSync(join(tree, "manifest.json"), "utf8")) as { namespaces: Array<{ label: string; url: string }> };
  const listing = manifest.namespaces.find((n) => n.label === label)!;
  return decodePackedCatalog(readBytes(join(tree, listing.url))).fileIds;
}

/** The MosaicorError `promise` rejects with; fails when it resolves or rejects with anything else. */
export async function rejection(promise: Promise<unknown>): Promise<MosaicorError> {
  try {
    await promise;
  } catch (e) {
    assert.ok(e instanceof MosaicorError, String(e));
    return e;
  }
  assert.fail("resolved");
}
