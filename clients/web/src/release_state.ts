/**
 * What a client remembers between sessions so that an origin cannot take it
 * back to an older release: the highest root version, and per channel the
 * highest release version it has accepted.
 */
export interface ReleaseState {
  root_version: number;
  channels: Record<string, number>;
}

/** Where a {@link ReleaseState} lives. `save` replaces the whole state. */
export interface ReleaseStateStore {
  load(): Promise<ReleaseState>;
  save(state: ReleaseState): Promise<void>;
}

export function emptyReleaseState(): ReleaseState {
  return { root_version: 0, channels: {} };
}

// A state read back from storage is outside input too: anything that is not
// the shape written is treated as nothing seen rather than trusted.
function sanitize(value: unknown): ReleaseState {
  const state = emptyReleaseState();
  if (typeof value !== "object" || value === null) return state;
  const v = value as { root_version?: unknown; channels?: unknown };
  if (Number.isSafeInteger(v.root_version)) state.root_version = v.root_version as number;
  if (typeof v.channels === "object" && v.channels !== null) {
    for (const [name, version] of Object.entries(v.channels)) {
      if (Number.isSafeInteger(version)) state.channels[name] = version as number;
    }
  }
  return state;
}

/** Kept in memory only: the default, for one page's life. */
export class MemoryStateStore implements ReleaseStateStore {
  private state = emptyReleaseState();

  async load(): Promise<ReleaseState> {
    return structuredClone(this.state);
  }

  async save(state: ReleaseState): Promise<void> {
    this.state = structuredClone(state);
  }
}

/** Kept in localStorage (or any Storage) under one key, as the JSON the C++ state file holds. */
export class LocalStorageStateStore implements ReleaseStateStore {
  constructor(
    private readonly key = "mosaicor-release-state",
    private readonly storage: Pick<Storage, "getItem" | "setItem"> = globalThis.localStorage,
  ) {}

  async load(): Promise<ReleaseState> {
    const text = this.storage.getItem(this.key);
    if (text === null) return emptyReleaseState();
    try {
      return sanitize(JSON.parse(text));
    } catch {
      return emptyReleaseState();
    }
  }

  async save(state: ReleaseState): Promise<void> {
    // One setItem replaces the value whole.
    this.storage.setItem(this.key, JSON.stringify(state));
  }
}
