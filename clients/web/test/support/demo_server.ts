// The demo's own server (demo/serve.mjs) beside a tree, on a free loopback
// port, as `npm run demo -- TREE 0` starts it; stopped by its pid.
import { type ChildProcess, spawn } from "node:child_process";
import { join } from "node:path";

import { packageRoot } from "./browser.js";

export class DemoServer {
  private constructor(private readonly child: ChildProcess, readonly pageUrl: string) {}

  /** "http://127.0.0.1:<port>/" */
  get origin(): string {
    return new URL("/", this.pageUrl).href;
  }

  /** Where the tree is served: "http://127.0.0.1:<port>/tree/". */
  get treeUrl(): string {
    return new URL("/tree/", this.pageUrl).href;
  }

  static async start(tree: string): Promise<DemoServer> {
    const child = spawn(process.execPath, [join(packageRoot, "demo", "serve.mjs"), tree, "0"], { stdio: ["ignore", "pipe", "inherit"] });
    const pageUrl = await new Promise<string>((resolve, reject) => {
      let out = "";
      child.stdout!.on("data", (chunk: Buffer) => {
        out += chunk.toString();
        const url = /demo: (\S+)/.exec(out);
        if (url) resolve(url[1]!);
      });
      child.once("exit", (code) => reject(new Error(`demo/serve.mjs exited with ${code}: ${out}`)));
    });
    return new DemoServer(child, pageUrl);
  }

  async stop(): Promise<void> {
    if (this.child.exitCode !== null) return;
    const exited = new Promise((r) => this.child.once("exit", r));
    this.child.kill("SIGTERM");
    await exited;
  }
}
