// A real nginx serving a tree with the shipped origin configuration
// (deploy/nginx/mosaicor-origin.conf, `listen` and `root` filled in) on a
// free port of 127.0.0.1, as the C++ tests start it. It runs in the
// foreground as this process's child and is stopped by its pid.
import { type ChildProcess, spawn } from "node:child_process";
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import { createServer, connect } from "node:net";
import { join } from "node:path";

import { repoRoot, scratchDir } from "./fixtures.js";

const NGINX = "/usr/sbin/nginx";

function freePort(): Promise<number> {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.on("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address() as { port: number };
      server.close(() => resolve(port));
    });
  });
}

function answers(port: number): Promise<boolean> {
  return new Promise((resolve) => {
    const socket = connect(port, "127.0.0.1");
    socket.on("connect", () => (socket.destroy(), resolve(true)));
    socket.on("error", () => resolve(false));
  });
}

export class NginxOrigin {
  private constructor(private readonly child: ChildProcess, readonly port: number) {}

  /** "http://127.0.0.1:<port>/" */
  get url(): string {
    return `http://127.0.0.1:${this.port}/`;
  }

  static async start(root: string): Promise<NginxOrigin> {
    if (!existsSync(NGINX)) throw new Error(`${NGINX} is not installed; scripts/install-deps test installs nginx-light`);
    const server = readFileSync(join(repoRoot, "deploy/nginx/mosaicor-origin.conf"), "utf8");
    const prefix = mkdtempSync(join(scratchDir(), "nginx-"));
    chmodSync(prefix, 0o755);
    mkdirSync(join(prefix, "temp"));
    // Another process may take the port between the probe and nginx's bind;
    // then nginx exits and another port is tried.
    for (let attempt = 0; attempt < 5; attempt++) {
      const port = await freePort();
      const block = server.replace("listen 8080;", `listen 127.0.0.1:${port};`).replace("root /srv/mosaicor/output;", `root ${root};`);
      if (block === server) throw new Error("the origin configuration no longer has the listen and root lines to fill in");
      writeFileSync(join(prefix, "mosaicor-origin.conf"), block);
      const temp = join(prefix, "temp");
      writeFileSync(
        join(prefix, "nginx.conf"),
        `worker_processes 1;\npid ${prefix}/nginx.pid;\nevents { worker_connections 256; }\nhttp {\n  access_log off;\n` +
          ["client_body", "proxy", "fastcgi", "uwsgi", "scgi"].map((t) => `  ${t}_temp_path ${temp}/${t};\n`).join("") +
          `  include ${prefix}/mosaicor-origin.conf;\n}\n`,
      );
      const child = spawn(NGINX, ["-p", `${prefix}/`, "-c", join(prefix, "nginx.conf"), "-e", join(prefix, "error.log"), "-g", "daemon off;"], {
        stdio: "ignore",
      });
      const deadline = Date.now() + 10000;
      while (Date.now() < deadline && child.exitCode === null) {
        if (await answers(port)) return new NginxOrigin(child, port);
        await new Promise((r) => setTimeout(r, 20));
      }
      if (child.exitCode === null) {
        child.kill("SIGTERM");
        throw new Error(`nginx does not answer on 127.0.0.1:${port}: ${readFileSync(join(prefix, "error.log"), "utf8")}`);
      }
    }
    throw new Error(`nginx does not start: ${readFileSync(join(prefix, "error.log"), "utf8")}`);
  }

  async stop(): Promise<void> {
    if (this.child.exitCode !== null) return;
    const exited = new Promise((r) => this.child.once("exit", r));
    this.child.kill("SIGTERM");
    await exited;
  }
}
