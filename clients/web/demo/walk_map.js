// The session walk on a canvas: the landblocks around the spawn, each
// coloured by where most of its content came from (the boot pack, the cache
// or the network), the path walked over them, and a landblock's requests
// and bytes on hover.

export const COLOURS = {
  boot: "#2e9e5b",
  cache: "#e3a21a",
  network: "#2857c5",
  seen: "#9aa6bd",
  unvisited: "#dde1e8",
  path: "#18203a",
};

/**
 * Per landblock, the walk's figures: from the running totals after each
 * step (sessionWalk's onStep), what each step added, summed by landblock.
 */
export class WalkLog {
  constructor() {
    this.path = [];
    this.byLandblock = new Map();
    this.last = { requests: 0, bytes: 0, cacheHits: 0, bootHits: 0, resources: 0 };
  }

  step(figures) {
    const d = {};
    for (const k of Object.keys(this.last)) d[k] = figures[k] - this.last[k];
    this.last = { ...figures };
    this.path.push(figures.landblock);
    const at = this.byLandblock.get(figures.landblock) ?? { visits: 0, requests: 0, bytes: 0, boot: 0, cache: 0, network: 0 };
    at.visits++;
    at.requests += d.requests;
    at.bytes += d.bytes;
    at.boot += d.bootHits;
    at.cache += d.cacheHits;
    at.network += Math.max(0, d.resources - d.bootHits - d.cacheHits);
    this.byLandblock.set(figures.landblock, at);
  }
}

/** Where most of a landblock's resources came from; "seen" when it brought nothing new. */
export function sourceOf(figures) {
  const { boot, cache, network } = figures;
  if (boot + cache + network === 0) return "seen";
  if (network >= boot && network >= cache) return "network";
  return cache >= boot ? "cache" : "boot";
}

/**
 * Draws `log` on `canvas` around `spawn` (0xXXYY; east is x, north is y):
 * the landblocks of `existing` within the view, coloured, and the path.
 * Returns the view, for hit testing.
 */
export function drawWalkMap(canvas, { spawn, existing, log }) {
  const [sx, sy] = [spawn >> 8, spawn & 0xff];
  let reach = 4;
  for (const lb of log.path) reach = Math.max(reach, Math.abs((lb >> 8) - sx) + 1, Math.abs((lb & 0xff) - sy) + 1);
  reach = Math.min(reach, 24);
  const side = 2 * reach + 1;
  const scale = window.devicePixelRatio || 1;
  const size = canvas.clientWidth || canvas.width;
  canvas.width = Math.round(size * scale);
  canvas.height = Math.round(size * scale);
  const ctx = canvas.getContext("2d");
  ctx.setTransform(scale, 0, 0, scale, 0, 0);
  ctx.clearRect(0, 0, size, size);
  const cell = size / side;
  const view = { sx, sy, reach, cell, side };
  for (let gx = 0; gx < side; gx++) {
    for (let gy = 0; gy < side; gy++) {
      const [x, y] = [sx - reach + gx, sy + reach - gy];
      if (x < 0 || x > 255 || y < 0 || y > 255) continue;
      const lb = (x << 8) | y;
      const figures = log.byLandblock.get(lb);
      if (!figures && !existing.has(lb)) continue;
      ctx.fillStyle = COLOURS[figures ? sourceOf(figures) : "unvisited"];
      ctx.fillRect(gx * cell + 1, gy * cell + 1, cell - 2, cell - 2);
    }
  }
  const centre = (lb) => [((lb >> 8) - sx + reach + 0.5) * cell, (sy + reach - (lb & 0xff) + 0.5) * cell];
  if (log.path.length > 0) {
    ctx.strokeStyle = COLOURS.path;
    ctx.lineWidth = Math.max(1.5, cell / 8);
    ctx.lineJoin = "round";
    ctx.beginPath();
    log.path.forEach((lb, i) => (i === 0 ? ctx.moveTo(...centre(lb)) : ctx.lineTo(...centre(lb))));
    ctx.stroke();
    ctx.fillStyle = COLOURS.path;
    ctx.beginPath();
    ctx.arc(...centre(log.path[log.path.length - 1]), Math.max(2.5, cell / 5), 0, 2 * Math.PI);
    ctx.fill();
  }
  ctx.strokeStyle = COLOURS.path;
  ctx.lineWidth = 2;
  const [cx, cy] = centre(spawn);
  ctx.strokeRect(cx - cell / 2 + 1, cy - cell / 2 + 1, cell - 2, cell - 2);
  return view;
}

/** The landblock under a point of the canvas (CSS pixels from its corner), or undefined. */
export function landblockAt(view, px, py) {
  const [gx, gy] = [Math.floor(px / view.cell), Math.floor(py / view.cell)];
  if (gx < 0 || gy < 0 || gx >= view.side || gy >= view.side) return undefined;
  const [x, y] = [view.sx - view.reach + gx, view.sy + view.reach - gy];
  if (x < 0 || x > 255 || y < 0 || y > 255) return undefined;
  return (x << 8) | y;
}
