import { concat } from "./concat.js";
import { MosaicorError, quoted } from "./errors.js";

export type FetchFn = (input: string, init?: RequestInit) => Promise<Response>;

/** What a tree has sent over the network and served from its cache so far. */
export interface TransferStats {
  requests: number;
  /** Body bytes received. */
  bytes: number;
  /** Resources served from the cache without a request. */
  cacheHits: number;
  /** Resources served from the boot pack, once it is loaded, without a request. */
  bootHits: number;
  /** Requests saved because the same digest was already in flight. */
  shared: number;
}

export function emptyStats(): TransferStats {
  return { requests: 0, bytes: 0, cacheHits: 0, bootHits: 0, shared: 0 };
}

/**
 * GETs `url` whole. With `limit`, a body longer than `limit` bytes is refused
 * as it arrives, before it is held: a shard or boot pack is never read past
 * the size the tree gives it. A 404 is `not-found`; any other failure is `io`.
 */
export async function fetchBytes(fetchFn: FetchFn, url: string, stats: TransferStats, limit?: number): Promise<Uint8Array> {
  let response: Response;
  stats.requests++;
  try {
    response = await fetchFn(url);
  } catch (e) {
    throw new MosaicorError("io", `read ${quoted(url)}: ${(e as Error).message}`, url);
  }
  if (!response.ok) {
    void response.body?.cancel().catch(() => {});
    throw new MosaicorError(
      response.status === 404 ? "not-found" : "io",
      `read ${quoted(url)}: HTTP ${response.status}${response.statusText ? ` ${response.statusText}` : ""}`,
      url,
    );
  }
  try {
    return await readBody(response, url, stats, limit);
  } catch (e) {
    if (e instanceof MosaicorError) throw e;
    throw new MosaicorError("io", `read ${quoted(url)}: ${(e as Error).message}`, url);
  }
}

async function readBody(response: Response, url: string, stats: TransferStats, limit?: number): Promise<Uint8Array> {
  const tooLong = (length: number) =>
    new MosaicorError("integrity", `read ${quoted(url)}: the body runs past the ${limit} bytes expected (${length} or more)`, url);
  if (limit === undefined || !response.body) {
    const bytes = new Uint8Array(await response.arrayBuffer());
    stats.bytes += bytes.length;
    if (limit !== undefined && bytes.length > limit) throw tooLong(bytes.length);
    return bytes;
  }
  const reader = response.body.getReader();
  const chunks: Uint8Array[] = [];
  let length = 0;
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    length += value.length;
    stats.bytes += value.length;
    if (length > limit) {
      void reader.cancel().catch(() => {});
      throw tooLong(length);
    }
    chunks.push(value);
  }
  return concat(chunks, length);
}
