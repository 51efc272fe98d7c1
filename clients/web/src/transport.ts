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
  /**
   * Of `requests` and `bytes`: those of catalogs and index objects (the
   * head, pages, the delta and page patches), what locating resources cost.
   */
  indexRequests: number;
  indexBytes: number;
}

export function emptyStats(): TransferStats {
  return { requests: 0, bytes: 0, cacheHits: 0, bootHits: 0, shared: 0, indexRequests: 0, indexBytes: 0 };
}

/** Counts a response already in `stats` as one of the index's too. */
export function countIndex(stats: TransferStats, bytes: Uint8Array): Uint8Array {
  stats.indexRequests++;
  stats.indexBytes += bytes.length;
  return bytes;
}

/**
 * GETs `url` whole. With `limit`, a body longer than `limit` bytes is refused
 * as it arrives, before it is held: a shard or boot pack is never read past
 * the size the tree gives it. A 404 is `not-found`; any other failure is `io`.
 */
export async function fetchBytes(
  fetchFn: FetchFn,
  url: string,
  stats: TransferStats,
  limit?: number,
  signal?: AbortSignal,
): Promise<Uint8Array> {
  const response = await send(fetchFn, url, stats, { signal });
  return body(response, url, stats, limit, signal);
}

/**
 * GETs `length` bytes of `url` from `offset` with one single-range request.
 * Anything but a 206 holding exactly those bytes is refused (an origin that
 * ignores Range would send the whole file); when the origin shows the
 * file's total length in Content-Range, it must be `fileSize`.
 */
export async function fetchRange(
  fetchFn: FetchFn,
  url: string,
  stats: TransferStats,
  offset: number,
  length: number,
  fileSize: number,
  signal?: AbortSignal,
): Promise<Uint8Array> {
  const last = offset + length - 1;
  const response = await send(fetchFn, url, stats, { headers: { Range: `bytes=${offset}-${last}` }, signal });
  const where = `read ${quoted(url)} bytes ${offset}-${last}`;
  if (response.status !== 206) {
    void response.body?.cancel().catch(() => {});
    throw new MosaicorError("io", `${where}: HTTP ${response.status} instead of 206: the origin does not serve ranges`, url);
  }
  const range = response.headers.get("Content-Range");
  const parsed = range ? /^bytes (\d+)-(\d+)\/(\d+|\*)$/.exec(range) : null;
  if (range && (!parsed || Number(parsed[1]) !== offset || Number(parsed[2]) !== last)) {
    void response.body?.cancel().catch(() => {});
    throw new MosaicorError("io", `${where}: the origin answered with Content-Range ${quoted(range)}`, url);
  }
  if (parsed && parsed[3] !== "*" && Number(parsed[3]) !== fileSize) {
    void response.body?.cancel().catch(() => {});
    throw new MosaicorError("integrity", `${where}: the file holds ${parsed[3]} bytes, but the manifest gives ${fileSize}`, url);
  }
  const bytes = await body(response, url, stats, length, signal);
  if (bytes.length !== length) {
    throw new MosaicorError("integrity", `${where}: ${bytes.length} bytes arrived`, url);
  }
  return bytes;
}

async function send(fetchFn: FetchFn, url: string, stats: TransferStats, init?: RequestInit): Promise<Response> {
  let response: Response;
  stats.requests++;
  try {
    response = await fetchFn(url, init);
  } catch (e) {
    throw gaveUp(init?.signal) ?? new MosaicorError("io", `read ${quoted(url)}: ${(e as Error).message}`, url);
  }
  if (!response.ok) {
    void response.body?.cancel().catch(() => {});
    throw new MosaicorError(
      response.status === 404 ? "not-found" : "io",
      `read ${quoted(url)}: HTTP ${response.status}${response.statusText ? ` ${response.statusText}` : ""}`,
      url,
    );
  }
  return response;
}

// The call's own failure when its deadline or its caller stopped it.
function gaveUp(signal: AbortSignal | null | undefined): MosaicorError | undefined {
  return signal?.aborted && signal.reason instanceof MosaicorError ? signal.reason : undefined;
}

async function body(response: Response, url: string, stats: TransferStats, limit?: number, signal?: AbortSignal): Promise<Uint8Array> {
  try {
    return await readBody(response, url, stats, limit, signal);
  } catch (e) {
    if (e instanceof MosaicorError) throw e;
    throw gaveUp(signal) ?? new MosaicorError("io", `read ${quoted(url)}: ${(e as Error).message}`, url);
  }
}

async function readBody(response: Response, url: string, stats: TransferStats, limit?: number, signal?: AbortSignal): Promise<Uint8Array> {
  const tooLong = (length: number) =>
    new MosaicorError("integrity", `read ${quoted(url)}: the body runs past the ${limit} bytes expected (${length} or more)`, url);
  if (limit === undefined || !response.body) {
    const bytes = new Uint8Array(await response.arrayBuffer());
    stats.bytes += bytes.length;
    if (limit !== undefined && bytes.length > limit) throw tooLong(bytes.length);
    return bytes;
  }
  const reader = response.body.getReader();
  // A fetch that ignores the signal still has its body stopped.
  const stop = () => void reader.cancel().catch(() => {});
  signal?.addEventListener("abort", stop, { once: true });
  const chunks: Uint8Array[] = [];
  let length = 0;
  try {
    for (;;) {
      const { done, value } = await reader.read();
      const stopped = gaveUp(signal);
      if (stopped) throw stopped;
      if (done) break;
      length += value.length;
      stats.bytes += value.length;
      if (length > limit) {
        void reader.cancel().catch(() => {});
        throw tooLong(length);
      }
      chunks.push(value);
    }
  } finally {
    signal?.removeEventListener("abort", stop);
  }
  return concat(chunks, length);
}
