// How long one call of the tree may take in all, and the caller's way to
// stop it. A call's requests share one AbortSignal, so a call that gives up
// also stops its downloads; a slow origin that trickles bytes cannot keep a
// call alive past its deadline.
import { MosaicorError } from "./errors.js";

/** A call's limit when none is given, before what it must download is added. */
export const DEFAULT_TIMEOUT_MS = 30_000;
/** The slowest line the default limit allows for: 64 KiB/s (about 0.5 Mbit/s). */
export const DEFAULT_FLOOR_BYTES_PER_SECOND = 64 << 10;

export interface CallLimits {
  /**
   * How long the call may take in all, in milliseconds; `0` or `Infinity`
   * for no limit. Default: 30 s, plus 1 s per 64 KiB the call knows it must
   * download (the boot pack's size, the resources' sizes).
   */
  timeoutMs?: number;
  /** Stops the call: it rejects with a `MosaicorError` of kind `aborted`. */
  signal?: AbortSignal;
}

/** Whether `e` is a call that gave up, rather than a failure of what it read. */
export function isAbandoned(e: unknown): boolean {
  return e instanceof MosaicorError && (e.kind === "timeout" || e.kind === "aborted");
}

export class Deadline {
  private readonly controller = new AbortController();
  private timer: ReturnType<typeof setTimeout> | undefined;
  private readonly began = Date.now();
  private readonly explicit: boolean;
  private limit: number;
  private readonly stopOuter: () => void;

  /**
   * `what` names the call in the failure's message, e.g. `getMany of 12
   * resources of "…"`. The call stops when any of `signals` aborts.
   */
  constructor(
    private readonly what: string,
    timeoutMs: number | undefined,
    signals: ReadonlyArray<AbortSignal | undefined>,
    private readonly url?: string,
  ) {
    this.explicit = timeoutMs !== undefined;
    this.limit = timeoutMs === undefined ? DEFAULT_TIMEOUT_MS : timeoutMs || Infinity;
    const outer = signals.filter((s): s is AbortSignal => s !== undefined);
    const onAbort = (signal: AbortSignal) => () => this.fail(new MosaicorError("aborted", `${what}: aborted${reasonOf(signal)}`, url));
    const listeners = outer.map((signal) => [signal, onAbort(signal)] as const);
    for (const [signal, listener] of listeners) signal.addEventListener("abort", listener, { once: true });
    this.stopOuter = () => listeners.forEach(([signal, listener]) => signal.removeEventListener("abort", listener));
    const already = outer.find((s) => s.aborted);
    if (already) onAbort(already)();
    else this.arm();
  }

  /** Aborted when the call gives up; its reason is the call's `MosaicorError`. */
  get signal(): AbortSignal {
    return this.controller.signal;
  }

  /** Allows for `bytes` more to download at the floor rate, unless the caller set the limit. */
  allowFor(bytes: number): void {
    if (this.explicit || this.signal.aborted) return;
    this.limit += (bytes / DEFAULT_FLOOR_BYTES_PER_SECOND) * 1000;
    this.arm();
  }

  /** Runs `work` under the deadline: it rejects as soon as the call gives up. */
  async run<T>(work: (signal: AbortSignal) => Promise<T>): Promise<T> {
    const signal = this.signal;
    if (signal.aborted) {
      this.dispose();
      throw signal.reason;
    }
    const gaveUp = new Promise<never>((_, reject) => signal.addEventListener("abort", () => reject(signal.reason), { once: true }));
    try {
      return await Promise.race([work(signal), gaveUp]);
    } finally {
      this.dispose();
    }
  }

  private arm(): void {
    if (this.timer !== undefined) clearTimeout(this.timer);
    if (!Number.isFinite(this.limit)) return;
    const left = Math.max(0, this.began + this.limit - Date.now());
    const limit = Math.round(this.limit);
    this.timer = setTimeout(() => this.fail(new MosaicorError("timeout", `${this.what}: timed out after ${limit} ms`, this.url)), left);
  }

  private fail(error: MosaicorError): void {
    if (!this.signal.aborted) this.controller.abort(error);
    this.dispose();
  }

  private dispose(): void {
    if (this.timer !== undefined) clearTimeout(this.timer);
    this.timer = undefined;
    this.stopOuter();
  }
}

function reasonOf(signal: AbortSignal): string {
  const reason: unknown = signal.reason;
  if (reason instanceof Error && reason.name !== "AbortError") return ` (${reason.message})`;
  return typeof reason === "string" ? ` (${reason})` : "";
}
