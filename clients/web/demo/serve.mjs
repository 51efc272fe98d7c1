// Serves the demo page on 127.0.0.1, and a published tree beside it, so that
// both share one origin:
//
//   npm run demo -- /path/to/output [PORT]     then open the printed URL
//
// A tree on another origin can be opened too, if that origin sends
// Access-Control-Allow-Origin for the page's origin.
import { readFile } from "node:fs/promises";
import { createServer } from "node:http";
import { extname, join, normalize, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const packageRoot = fileURLToPath(new URL("..", import.meta.url));
const [tree, port = "8000"] = process.argv.slice(2);
const types = { ".html": "text/html", ".js": "text/javascript", ".mjs": "text/javascript", ".css": "text/css", ".json": "application/json" };

createServer(async (request, response) => {
  const path = normalize(decodeURIComponent(new URL(request.url, "http://x").pathname));
  const [root, rest] = path.startsWith("/tree/") && tree ? [resolve(tree), path.slice(6)] : [packageRoot, path.slice(1)];
  if (rest.split("/").some((part) => part === ".." || part.startsWith("."))) {
    response.writeHead(404).end();
    return;
  }
  try {
    const body = await readFile(join(root, rest));
    response.writeHead(200, { "content-type": types[extname(rest)] ?? "application/octet-stream" }).end(body);
  } catch {
    response.writeHead(404).end();
  }
}).listen(Number(port), "127.0.0.1", () => {
  const query = tree ? `?tree=${encodeURIComponent(`http://127.0.0.1:${port}/tree/`)}` : "";
  console.log(`demo: http://127.0.0.1:${port}/demo/index.html${query}`);
});
