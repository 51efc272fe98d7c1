// Serves the demo page on 127.0.0.1, and a published tree beside it, so that
// both share one origin:
//
//   npm run demo -- /path/to/output [PORT]     then open the printed URL
//
// PORT 0 takes a free port. Files are answered as the shipped nginx origin
// answers them: a single range (`Range: bytes=a-b`, `a-` or `-n`) with 206
// and its Content-Range, an unsatisfiable one with 416, anything else whole
// with 200. A tree on another origin can be opened too, if that origin sends
// Access-Control-Allow-Origin for the page's origin.
import { open, stat } from "node:fs/promises";
import { createServer } from "node:http";
import { extname, join, normalize, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const packageRoot = fileURLToPath(new URL("..", import.meta.url));
const [tree, port = "8000"] = process.argv.slice(2);
const types = {
  ".html": "text/html",
  ".js": "text/javascript",
  ".mjs": "text/javascript",
  ".css": "text/css",
  ".json": "application/json",
  ".map": "application/json",
};

/**
 * The one range `header` asks of a file of `size` bytes: `{ first, last }`,
 * `"unsatisfiable"`, or undefined when the file is to be sent whole (no
 * Range, a malformed one, or several ranges, which nginx would answer as
 * multipart and this server does not).
 */
function pickRange(header, size) {
  const match = /^bytes=(\d*)-(\d*)$/.exec(header ?? "");
  if (!match || (match[1] === "" && match[2] === "")) return undefined;
  let first;
  let last;
  if (match[1] === "") {
    const suffix = Number(match[2]);
    if (suffix === 0) return "unsatisfiable";
    first = Math.max(0, size - suffix);
    last = size - 1;
  } else {
    first = Number(match[1]);
    last = match[2] === "" ? size - 1 : Math.min(Number(match[2]), size - 1);
    if (match[2] !== "" && Number(match[2]) < first) return undefined;
  }
  if (first >= size) return "unsatisfiable";
  return { first, last };
}

async function answer(request, response) {
  const path = normalize(decodeURIComponent(new URL(request.url, "http://x").pathname));
  const [root, rest] = path.startsWith("/tree/") && tree ? [resolve(tree), path.slice(6)] : [packageRoot, path.slice(1)];
  if (rest.split("/").some((part) => part === ".." || part.startsWith("."))) return response.writeHead(404).end();
  const file = join(root, rest);
  let size;
  try {
    const info = await stat(file);
    if (!info.isFile()) return response.writeHead(404).end();
    size = info.size;
  } catch {
    return response.writeHead(404).end();
  }
  const headers = { "content-type": types[extname(rest)] ?? "application/octet-stream", "accept-ranges": "bytes" };
  const range = request.method === "GET" || request.method === "HEAD" ? pickRange(request.headers.range, size) : undefined;
  if (range === "unsatisfiable") return response.writeHead(416, { ...headers, "content-range": `bytes */${size}` }).end();
  const [status, first, last] = range ? [206, range.first, range.last] : [200, 0, size - 1];
  if (range) headers["content-range"] = `bytes ${first}-${last}/${size}`;
  headers["content-length"] = String(last - first + 1);
  response.writeHead(status, headers);
  if (request.method === "HEAD" || last < first) return response.end();
  const handle = await open(file);
  try {
    const stream = handle.createReadStream({ start: first, end: last, autoClose: false });
    stream.pipe(response);
    await new Promise((done) => response.on("close", done));
  } finally {
    await handle.close();
  }
}

const server = createServer((request, response) => {
  answer(request, response).catch(() => response.destroy());
});
server.listen(Number(port), "127.0.0.1", () => {
  const { port: bound } = server.address();
  const query = tree ? `?tree=${encodeURIComponent(`http://127.0.0.1:${bound}/tree/`)}` : "";
  console.log(`demo: http://127.0.0.1:${bound}/demo/index.html${query}`);
});
