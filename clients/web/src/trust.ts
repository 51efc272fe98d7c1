// Deciding whether a signed release is trusted: the root chain from the
// pinned key, the release keys' threshold, the channel, rollback and freeze,
// in that order. Only then is the manifest inside read, and only then is the
// state store told what was seen.
import { MosaicorError, quoted } from "./errors.js";
import { type Manifest } from "./manifest.js";
import { type ReleaseStateStore } from "./release_state.js";
import {
  checkRelease,
  checkRootVersion,
  checkThreshold,
  type Envelope,
  followRootChain,
  fromBase64,
  MANIFEST_PAYLOAD_TYPE,
  payloadJson,
  readEnvelope,
  readRelease,
  readRoot,
  ROOT_PAYLOAD_TYPE,
  type SigningSubtle,
} from "./signing.js";

// Root keys rotate rarely: a root.json claiming more versions than this is
// refused rather than walked.
export const MAX_ROOT_VERSIONS = 1024;

export interface SignedReleaseInput {
  /** The parsed manifest.json, already known to look like an envelope. */
  doc: unknown;
  manifestUrl: string;
  base: URL;
  channel: string;
  rootKey: Uint8Array | string | undefined;
  state: ReleaseStateStore;
  subtle: SigningSubtle;
  now: number;
  readJson: (url: string) => Promise<unknown>;
  /** Reads the manifest inside the payload; what it refuses is not recorded as seen. */
  parse: (manifest: unknown) => Manifest;
}

/**
 * A failure of `url` with the file named: the checks' own texts stay as they
 * are, and a failure that names its file already is left alone.
 */
function naming(e: unknown, url: string): unknown {
  if (!(e instanceof MosaicorError) || e.url !== undefined) return e;
  if (e.kind === "untrusted") return new MosaicorError(e.kind, e.message, url);
  return e.within(quoted(url), url);
}

async function envelopeAt(input: SignedReleaseInput, path: string, type: string): Promise<Envelope> {
  const url = new URL(path, input.base).href;
  const doc = await input.readJson(url);
  try {
    return readEnvelope(doc, type);
  } catch (e) {
    throw naming(e, url);
  }
}

/**
 * The manifest of a signed release once every check passed. Without a root
 * key nothing can be verified: the payload is read as it is, and only its
 * channel is checked.
 */
export async function openSignedRelease(input: SignedReleaseInput): Promise<Manifest> {
  const { manifestUrl, channel } = input;
  let envelope: Envelope;
  try {
    envelope = readEnvelope(input.doc, MANIFEST_PAYLOAD_TYPE);
  } catch (e) {
    throw naming(e, manifestUrl);
  }
  if (input.rootKey === undefined) {
    try {
      const release = readRelease(payloadJson(envelope));
      if (release.channel !== channel) throw new MosaicorError("untrusted", `release is for channel ${release.channel}, not ${channel}`);
      return input.parse(release.manifest);
    } catch (e) {
      throw naming(e, manifestUrl);
    }
  }
  const pinned = typeof input.rootKey === "string" ? fromBase64(input.rootKey, "rootKey") : input.rootKey;
  let state = await input.state.load();

  // 1. The root chain, from roots/1 to the newest that root.json names.
  const newestUrl = new URL("root.json", input.base).href;
  const newestEnvelope = await envelopeAt(input, "root.json", ROOT_PAYLOAD_TYPE);
  let newest: number;
  try {
    newest = (await readRoot(input.subtle, payloadJson(newestEnvelope))).version;
    state = checkRootVersion(newest, state);
  } catch (e) {
    throw naming(e, newestUrl);
  }
  if (newest > MAX_ROOT_VERSIONS) {
    throw new MosaicorError("malformed", `${quoted(newestUrl)}: root version ${newest} is past the ${MAX_ROOT_VERSIONS} versions this reader walks`, newestUrl);
  }
  // A few at a time: the history is read whole, but never all at once.
  const versions: Envelope[] = [];
  for (let n = 1; n <= newest; n += 8) {
    const batch = Array.from({ length: Math.min(8, newest - n + 1) }, (_, i) => envelopeAt(input, `roots/${n + i}.root.json`, ROOT_PAYLOAD_TYPE));
    versions.push(...(await Promise.all(batch)));
  }
  const root = await followRootChain(input.subtle, versions, pinned).catch((e) => {
    throw naming(e, newestUrl);
  });

  try {
    // 2. Enough release keys signed the manifest.
    await checkThreshold(input.subtle, envelope, root);
    // 3 and 4, after the channel: rollback, then freeze.
    const release = readRelease(payloadJson(envelope));
    state = checkRelease(release, channel, state, input.now);
    const manifest = input.parse(release.manifest);
    await input.state.save(state);
    return manifest;
  } catch (e) {
    throw naming(e, manifestUrl);
  }
}
