// An origin on a loopback port that serves a directory, single ranges
// included, and sends the bodies of the paths `trickles` picks one byte
// every 50 ms: a server a client must give up on. It records which of
// those responses the client closed before they were complete.
import { readFile } from "node:fs/promises";
import { createServer, type Server } from "node:http";
import { join } from "node:path";

export class SlowOrigin {
  /** Paths whose trickling response the client stopped. */
  readonly closedEarly: string[] = [];
  private readonly timers = new Set<ReturnType<typeof setInterval>>();
  private constructor(private readonly server: Server, readonly url: string) {}

  static async start(root: string, trickles: (path: string) => boolean): Promise<SlowOrigin> {
    let origin: SlowOrigin | undefined;
    const server = createServer(async (request, response) => {
      const path = decodeURIComponent(new URL(request.url ?? "/", "http://x").pathname).slice(1);
      let bytes: Buffer;
      try {
        bytes = await readFile(join(root, path));
      } catch {
        response.writeHead(404).end();
        return;
      }
      const range = /^bytes=(\d+)-(\d+)$/.exec(request.headers.range ?? "");
      if (range) {
        const [first, last] = [Number(range[1]), Math.min(Number(range[2]), bytes.length - 1)];
        response.writeHead(206, { "Content-Range": `bytes ${first}-${last}/${bytes.length}`, "Content-Length": last - first + 1 });
        bytes = bytes.subarray(first, last + 1);
      } else {
        response.writeHead(200, { "Content-Length": bytes.length });
      }
      if (!trickles(path)) {
        response.end(bytes);
        return;
      }
      let at = 0;
      const timer = setInterval(() => {
        if (at < bytes.length) response.write(bytes.subarray(at, ++at));
        else (clearInterval(timer), response.end());
      }, 50);
      // Never what keeps the test process alive.
      timer.unref();
      origin?.timers.add(timer);
      response.on("close", () => {
        clearInterval(timer);
        origin?.timers.delete(timer);
        if (at < bytes.length) origin?.closedEarly.push(path);
      });
    });
    await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
    const { port } = server.address() as { port: number };
    origin = new SlowOrigin(server, `http://127.0.0.1:${port}/`);
    return origin;
  }

  async stop(): Promise<void> {
    for (const timer of this.timers) clearInterval(timer);
    this.server.closeAllConnections?.();
    await new Promise((resolve) => this.server.close(resolve));
  }
}
