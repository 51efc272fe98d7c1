import { toHex } from "./hex.js";
import { namespaceSlug } from "./namespace.js";

/** The tree's own names, relative to the directory of manifest.json. */
export const MANIFEST_PATH = "manifest.json";

/** A schema 2 `catalog_url_template` with every {namespace_slug} filled in. */
export function fillCatalogUrl(template: string, label: string): string {
  return template.replaceAll("{namespace_slug}", namespaceSlug(label));
}

/**
 * A schema 2 `shard_url_template` with every {sha256} (the 32 hex digits of
 * the 16-byte digest, despite its name) and {sha256_prefix2} filled in.
 */
export function fillShardUrl(template: string, digest: Uint8Array): string {
  const hex = toHex(digest);
  return template.replaceAll("{sha256_prefix2}", hex.slice(0, 2)).replaceAll("{sha256}", hex);
}

/** A tree URL with a trailing slash, so that relative paths resolve inside it. */
export function treeBase(url: string | URL): URL {
  const base = new URL(url, (globalThis as { location?: { href: string } }).location?.href);
  if (!base.pathname.endsWith("/")) base.pathname += "/";
  return base;
}
