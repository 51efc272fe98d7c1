// The demo page: opens a tree by URL and shows its manifest, its boot pack,
// one verified resource and a live session walk. It uses the library exactly
// as an application would.
import * as mosaicor from "../dist/src/index.js";
import { fileIds, sessionWalk, SPAWN } from "./session_walk.js";
import { drawWalkMap, landblockAt, sourceOf, WalkLog } from "./walk_map.js";

const $ = (id) => document.getElementById(id);
let tree;
let worker;
let map = { view: undefined, log: undefined };

function status(text, kind = "") {
  $("status").textContent = text;
  $("status").className = `status ${kind}`;
}

function bytes(n) {
  if (n < 1024) return `${n} B`;
  if (n < 1024 * 1024) return `${(n / 1024).toFixed(1)} KiB`;
  return `${(n / 1024 / 1024).toFixed(2)} MiB`;
}

function facts(dl, rows) {
  dl.replaceChildren(
    ...rows.flatMap(([term, value, className]) => {
      const dt = document.createElement("dt");
      dt.textContent = term;
      const dd = document.createElement("dd");
      dd.textContent = value;
      if (className) dd.className = className;
      return [dt, dd];
    }),
  );
}

function hexdump(data, limit = 256) {
  const lines = [];
  for (let at = 0; at < Math.min(data.length, limit); at += 16) {
    const row = data.subarray(at, Math.min(at + 16, data.length));
    const hex = Array.from(row, (b) => b.toString(16).padStart(2, "0")).join(" ");
    const text = Array.from(row, (b) => (b >= 32 && b < 127 ? String.fromCharCode(b) : ".")).join("");
    lines.push(`${at.toString(16).padStart(6, "0")}  ${hex.padEnd(47)}  ${text}`);
  }
  if (data.length > limit) lines.push(`… ${data.length - limit} more bytes`);
  return lines.join("\n");
}

async function open(url) {
  status(`Opening ${url} …`);
  const rootKey = $("root-key").value.trim() || undefined;
  const state = rootKey ? new mosaicor.LocalStorageStateStore() : undefined;
  if ($("use-worker").checked) {
    // The library's worker entry; without a bundler the worker cannot resolve
    // "fzstd" by itself, so the page tells it where its import map points.
    worker ??= new Worker(new URL("../dist/src/worker.js", import.meta.url), { type: "module" });
    const cache = $("use-cache").checked ? { indexedDb: { budgetBytes: 256 << 20 } } : undefined;
    tree = await mosaicor.openTreeInWorker(worker, url, { cache, rootKey, state, zstdModuleUrl: import.meta.resolve("fzstd") });
  } else {
    const cache = $("use-cache").checked ? await mosaicor.openIndexedDbCache({ budgetBytes: 256 << 20 }) : undefined;
    tree = await mosaicor.openTree(url, { cache, rootKey, state });
  }
  const m = tree.manifest;
  facts($("manifest"), [
    ["Schema", String(m.version)],
    ["Generated", m.generatedAt],
    ["DAT iterations", `portal ${m.source.portalDatIteration} · cell ${m.source.cellDatIteration} · local ${m.source.localDatIteration}`],
    ["Boot pack", `${m.bootPack.url}, ${bytes(m.bootPack.size)}`],
    ["Boot SHA-256", m.bootPack.sha256, "digest"],
    ...(m.version === 1 ? [["Resources", m.shards.size.toLocaleString("en")]] : []),
    ...(m.version === 3
      ? [
          ["Release", String(m.release)],
          ["Packs", `${m.packs.length} · ${bytes(m.packs.reduce((n, p) => n + p.size, 0))}`],
          ["Signature", rootKey ? "✓ signed release, checked against the root key" : "not checked (no root key)"],
        ]
      : []),
  ]);
  $("namespaces").replaceChildren(
    ...tree.namespaces.map((ns) => Object.assign(document.createElement("span"), { textContent: ns })),
  );
  $("namespace").replaceChildren(...tree.namespaces.map((ns) => new Option(ns, ns, ns === "eor/cell", ns === "eor/cell")));
  for (const id of ["namespace", "fetch", "load-boot", "walk"]) $(id).disabled = false;
  const where = tree instanceof mosaicor.WorkerTree ? ", read in a Worker" : "";
  status(`Opened ${tree.url} (schema ${m.version}, ${tree.namespaces.length} namespaces${where})`, "ok");
}

async function loadBoot() {
  if (tree instanceof mosaicor.WorkerTree) {
    await tree.loadBootPack();
    $("boot-summary").textContent = "Loaded and verified in the worker, which now serves its resources from it.";
    return;
  }
  const boot = await tree.bootPack();
  const entries = [...boot.list()];
  const counts = new Map();
  for (const e of entries) counts.set(e.namespace, (counts.get(e.namespace) ?? 0) + 1);
  $("boot-summary").textContent =
    `${entries.length} resources, verified: ` + [...counts].map(([ns, n]) => `${n} in ${ns}`).join(", ");
  $("boot-table").tBodies[0].replaceChildren(
    ...entries.map((e) => {
      const tr = document.createElement("tr");
      for (const [text, cls] of [[mosaicor.shardKey(e.namespace, e.fileId)], [bytes(e.size), "num"], [bytes(e.compSize), "num"]]) {
        const td = tr.insertCell();
        td.textContent = text;
        if (cls) td.className = cls;
      }
      return tr;
    }),
  );
}

async function fetchResource() {
  const namespace = $("namespace").value;
  const text = $("file-id").value.trim();
  const fileId = Number(text.startsWith("0x") || text.startsWith("0X") ? text : `0x${text}`);
  if (!Number.isInteger(fileId) || fileId < 0 || fileId > 0xffffffff) throw new Error(`"${text}" is not a 32-bit file id`);
  const ref = await tree.locate(namespace, fileId);
  const data = await tree.get(namespace, fileId);
  facts($("resource"), [
    ["Key", mosaicor.shardKey(namespace, fileId)],
    ["Size", `${bytes(data.length)} (${data.length.toLocaleString("en")} bytes)`],
    ["Digest", ref.digest, "digest"],
    ["Verified", "✓ length and SHA-256 match", "verified"],
    ["URL", ref.url],
    ...(ref.packed
      ? [["In pack", `bytes ${ref.packed.offset}–${ref.packed.offset + ref.packed.storedLength - 1}, ${ref.packed.codec === 1 ? "zstd" : "raw"}`]]
      : []),
  ]);
  $("hexdump").textContent = hexdump(data);
  showTexture(namespace, fileId, data);
}

// Textures (eor/portal 0x06…) of the formats the library decodes, drawn beside the hex.
function showTexture(namespace, fileId, data) {
  let texture;
  if (namespace === "eor/portal" && fileId >>> 24 === 0x06) {
    try {
      texture = mosaicor.decodeTexture(data);
    } catch (e) {
      $("texture-caption").textContent = e.message;
    }
  }
  $("texture-view").hidden = !texture;
  if (!texture) return;
  const canvas = $("texture");
  [canvas.width, canvas.height] = [texture.width, texture.height];
  canvas.getContext("2d").putImageData(new ImageData(texture.rgba, texture.width, texture.height), 0, 0);
  $("texture-caption").textContent = `${texture.width}×${texture.height} ${mosaicor.textureFormatName(texture.format)}`;
}

async function walk() {
  const steps = Number($("walk-steps").value);
  const seed = Number($("walk-seed").value);
  const show = (f) => {
    $("m-step").textContent = String(f.step ?? steps);
    $("m-requests").textContent = f.requests.toLocaleString("en");
    $("m-bytes").textContent = bytes(f.bytes);
    $("m-hits").textContent = f.cacheHits.toLocaleString("en");
    $("m-boot").textContent = f.bootHits.toLocaleString("en");
    $("m-time").textContent = `${Math.round(f.ms)} ms`;
    if (f.landblock !== undefined) $("walk-at").textContent = `At landblock 0x${f.landblock.toString(16).toUpperCase().padStart(4, "0")}`;
  };
  const log = new WalkLog();
  const existing = new Set(Array.from(await fileIds(tree, "eor/cell"), (id) => id >>> 16));
  const redraw = () => (map = { view: drawWalkMap($("walk-map"), { spawn: log.path[0] ?? SPAWN, existing, log }), log });
  const result = await sessionWalk(tree, {
    steps,
    seed,
    onStep: (f) => {
      show(f);
      log.step(f);
      redraw();
    },
  });
  show(result);
  redraw();
  $("walk-at").textContent = `${result.resources} resources (${bytes(result.bytesNeeded)}) over ${result.path.length} landblocks`;
  return result;
}

// Runs an action from the page, showing its failure instead of losing it.
function action(fn, button) {
  return async (event) => {
    event?.preventDefault();
    if (button) $(button).disabled = true;
    try {
      return await fn();
    } catch (e) {
      status(e.message, "error");
    } finally {
      if (button) $(button).disabled = false;
    }
  };
}

$("open-form").addEventListener("submit", action(() => open($("tree-url").value)));
$("load-boot").addEventListener("click", action(loadBoot, "load-boot"));
$("resource-form").addEventListener("submit", action(fetchResource, "fetch"));
$("walk-form").addEventListener("submit", action(walk, "walk"));
$("walk-map").addEventListener("mousemove", (event) => {
  if (!map.view) return;
  const lb = landblockAt(map.view, event.offsetX, event.offsetY);
  const f = lb === undefined ? undefined : map.log.byLandblock.get(lb);
  const name = lb === undefined ? "" : `Landblock 0x${lb.toString(16).toUpperCase().padStart(4, "0")}`;
  $("map-info").textContent = !f
    ? name && `${name}: not visited`
    : `${name}: ${f.requests} requests, ${bytes(f.bytes)} received; ${f.boot} from the boot pack, ${f.cache} from the cache, ` +
      `${f.network} from the network (${sourceOf(f)})${f.visits > 1 ? `; visited ${f.visits} times` : ""}`;
});

const given = new URLSearchParams(location.search).get("tree");
$("tree-url").value = new URL(given ?? "/", location.href).href;
// For tests and the console.
globalThis.demo = { open, loadBoot, fetchResource, walk, get tree() { return tree; }, get map() { return map; } };
globalThis.mosaicor = mosaicor;
if (given !== null) action(() => open($("tree-url").value))();
