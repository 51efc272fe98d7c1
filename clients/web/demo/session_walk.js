// The session walk of the session benchmark, as a browser client makes it:
// spawn at the boot landblock, then step across adjacent landblocks on a
// seeded random path (the C++ benchmark's path: the same generator, the same
// neighbour order, unvisited neighbours first), fetching at each step what has not been fetched yet of
// the landblock's records (its eor/cell entries) and of the models its
// landblock info places (objects and buildings, one level: their own parts,
// surfaces and textures are not followed).

const MASK64 = (1n << 64n) - 1n;

/**
 * The 64-bit Mersenne Twister (mt19937_64), whose sequence the C++ standard
 * fixes, so that a seed walks the same path as the C++ session benchmark.
 * Returns the next 64-bit output as a BigInt.
 */
export function mt19937_64(seed) {
  const n = 312;
  const mt = new Array(n);
  mt[0] = BigInt(seed) & MASK64;
  for (let i = 1; i < n; i++) mt[i] = (6364136223846793005n * (mt[i - 1] ^ (mt[i - 1] >> 62n)) + BigInt(i)) & MASK64;
  let index = n;
  const upper = MASK64 ^ ((1n << 31n) - 1n);
  const lower = (1n << 31n) - 1n;
  return () => {
    if (index >= n) {
      for (let i = 0; i < n; i++) {
        const x = (mt[i] & upper) | (mt[(i + 1) % n] & lower);
        mt[i] = mt[(i + 156) % n] ^ (x >> 1n) ^ (x & 1n ? 0xb5026f5aa96619e9n : 0n);
      }
      index = 0;
    }
    let y = mt[index++];
    y ^= (y >> 29n) & 0x5555555555555555n;
    y ^= (y << 17n) & 0x71d67fffeda60000n;
    y ^= (y << 37n) & 0xfff7eee000000000n;
    y ^= y >> 43n;
    return y & MASK64;
  };
}

/** The landblock a walk starts from: the boot landblock. */
export const SPAWN = 0xa9b4;

/** The file ids of a namespace, from its catalog (schemas 2 and 3) or the manifest (schema 1). */
export async function fileIds(tree, namespace) {
  if (tree.version !== 1) return tree.fileIds ? tree.fileIds(namespace) : (await tree.catalog(namespace)).fileIds;
  const prefix = `${namespace}:0x`;
  const ids = [];
  for (const key of tree.manifest.shards.keys()) {
    if (key.startsWith(prefix) && key.length === prefix.length + 8) ids.push(parseInt(key.slice(prefix.length), 16));
  }
  return Uint32Array.from(ids);
}

/** The model ids a landblock info record places: its objects and its buildings. */
export function placedModels(bytes) {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const ids = [];
  try {
    let at = 8;
    const objects = view.getUint32(at, true);
    at += 4;
    if (objects > (bytes.length - at) / 32) return ids;
    for (let i = 0; i < objects; i++, at += 32) ids.push(view.getUint32(at, true));
    const buildings = view.getUint16(at, true);
    at += 4;
    for (let b = 0; b < buildings; b++) {
      ids.push(view.getUint32(at, true));
      at += 4 + 28 + 4;
      const portals = view.getUint32(at, true);
      at += 4;
      if (portals > (bytes.length - at) / 8) return ids;
      for (let p = 0; p < portals; p++) {
        const stabs = view.getUint16(at + 6, true);
        at += 8 + 2 * stabs + (stabs % 2 ? 2 : 0);
      }
    }
  } catch {
    // A record cut short places what was read of it.
  }
  return ids;
}

/**
 * Walks `steps` landblocks from `start` (0xXXYY), or the landblocks of
 * `path` when given. `onStep` is called after each with the running
 * figures. Returns the totals: requests, bytes received, bytes needed (the
 * resources' own sizes), cache and boot pack hits, resources fetched, the
 * requests and bytes of the index among them, and the wall time in
 * milliseconds.
 *
 * A tree with the paged index (catalog version 3) learns each landblock's
 * records and models from the landblock's page and its closure pages, and
 * whether a neighbour has records by asking for its needs in turn; any
 * other tree reads the whole eor/cell and eor/portal catalogs first.
 */
export async function sessionWalk(tree, { start = SPAWN, steps = 50, seed = 1, path, onStep } = {}) {
  const began = performance.now();
  const before = { ...tree.stats };
  const next = mt19937_64(seed);
  const paged = tree.version === 3 && tree.manifest.catalogVersion === 3;
  // Per landblock: its eor/cell ids, and (paged) the eor/portal ids it needs.
  const byLandblock = new Map();
  let portalIds;
  if (!paged) {
    const cellIds = await fileIds(tree, "eor/cell");
    portalIds = new Set(await fileIds(tree, "eor/portal"));
    for (const id of cellIds) {
      const landblock = id >>> 16;
      if (!byLandblock.has(landblock)) byLandblock.set(landblock, { cells: [] });
      byLandblock.get(landblock).cells.push(id);
    }
  }
  const needsOf = async (landblock) => {
    if (!paged) return byLandblock.get(landblock);
    if (!byLandblock.has(landblock)) {
      byLandblock.set(landblock, tree.landblockNeeds(landblock).then(
        (needs) => ({
          cells: needs.filter(([ns]) => ns === "eor/cell").map(([, id]) => id),
          portal: new Set(needs.filter(([ns]) => ns === "eor/portal").map(([, id]) => id)),
        }),
        (e) => {
          if (e?.kind === "not-found") return undefined;
          throw e;
        },
      ));
    }
    return byLandblock.get(landblock);
  };
  const fetched = new Set();
  const visited = [];
  let bytesNeeded = 0;
  let resources = 0;
  let landblock = path ? path[0] : (await needsOf(start)) ? start : [...byLandblock.keys()][0];
  const want = async (keys) => {
    const fresh = keys.filter(([ns, id]) => !fetched.has(`${ns}:${id}`));
    fresh.forEach(([ns, id]) => fetched.add(`${ns}:${id}`));
    const got = await tree.getMany(fresh);
    for (const bytes of got) bytesNeeded += bytes.length;
    resources += got.length;
    return new Map(fresh.map(([ns, id], i) => [`${ns}:${id}`, got[i]]));
  };
  for (let step = 0; step < (path ? path.length : steps) && landblock !== undefined; step++) {
    visited.push(landblock);
    const needs = (await needsOf(landblock)) ?? { cells: [] };
    const got = await want(needs.cells.map((id) => ["eor/cell", id]));
    // A landblock seen before had its models fetched then.
    const info = got.get(`eor/cell:${((landblock << 16) | 0xfffe) >>> 0}`);
    const known = needs.portal ?? portalIds;
    if (info) await want(placedModels(info).filter((id) => known.has(id)).map((id) => ["eor/portal", id]));
    onStep?.({ step: step + 1, landblock, ...figures() });
    if (path) {
      landblock = path[step + 1];
      continue;
    }
    const [x, y] = [landblock >> 8, landblock & 0xff];
    const around = [];
    for (const dx of [-1, 0, 1]) {
      for (const dy of [-1, 0, 1]) {
        const n = ((x + dx) << 8) | (y + dy);
        if ((dx || dy) && x + dx >= 0 && x + dx < 256 && y + dy >= 0 && y + dy < 256 && (await needsOf(n))) around.push(n);
      }
    }
    const fresh = around.filter((n) => !visited.includes(n));
    const choices = fresh.length ? fresh : around;
    landblock = choices.length ? choices[Number(next() % BigInt(choices.length))] : undefined;
  }
  return { ...figures(), path: visited };

  function figures() {
    const s = tree.stats;
    return {
      requests: s.requests - before.requests,
      bytes: s.bytes - before.bytes,
      bytesNeeded,
      cacheHits: s.cacheHits - before.cacheHits,
      bootHits: s.bootHits - before.bootHits,
      resources,
      indexRequests: s.indexRequests - before.indexRequests,
      indexBytes: s.indexBytes - before.indexBytes,
      ms: performance.now() - began,
    };
  }
}
