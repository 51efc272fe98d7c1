// Debian's Chromium, headless, driven by playwright-core: no browser is ever
// downloaded. The package's own files (the compiled library, fzstd, the demo)
// are served under /__web/ of the origin under test, so that the page and
// the tree share one origin and the shipped nginx configuration needs no
// cross-origin headers.
import { readFileSync } from "node:fs";
import { extname, join, normalize } from "node:path";
import { fileURLToPath } from "node:url";

import { type Browser, chromium, type Page } from "playwright-core";

export const packageRoot = fileURLToPath(new URL("../../../", import.meta.url));
export const WEB_PREFIX = "__web/";
const CHROMIUM = process.env.CHROMIUM_PATH ?? "/usr/bin/chromium";

const TYPES: Record<string, string> = {
  ".html": "text/html",
  ".js": "text/javascript",
  ".mjs": "text/javascript",
  ".css": "text/css",
  ".map": "application/json",
};

export async function launch(): Promise<Browser> {
  return chromium.launch({ executablePath: CHROMIUM, headless: true, args: ["--no-sandbox"] });
}

/** A page whose /__web/ paths under `origin` are the package's files. */
export async function pageAt(browser: Browser, origin: string, viewport = { width: 1280, height: 900 }): Promise<Page> {
  const context = await browser.newContext({ viewport });
  const page = await context.newPage();
  await page.route(`${origin}${WEB_PREFIX}**`, async (route) => {
    const path = normalize(decodeURIComponent(new URL(route.request().url()).pathname.slice(1 + WEB_PREFIX.length)));
    if (path.startsWith("..")) return route.fulfill({ status: 404 });
    try {
      const body = readFileSync(join(packageRoot, path));
      await route.fulfill({ status: 200, body, contentType: TYPES[extname(path)] ?? "application/octet-stream" });
    } catch {
      await route.fulfill({ status: 404 });
    }
  });
  page.on("pageerror", (e) => console.error(`page error: ${e.message}`));
  return page;
}

/** The demo page of `origin`, its library loaded and ready for page.evaluate. */
export async function demoPage(browser: Browser, origin: string, query = "", viewport?: { width: number; height: number }): Promise<Page> {
  const page = await pageAt(browser, origin, viewport);
  await page.goto(`${origin}${WEB_PREFIX}demo/index.html${query}`);
  await page.waitForFunction(() => (globalThis as { mosaicor?: unknown }).mosaicor !== undefined);
  return page;
}
