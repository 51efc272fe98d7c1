// Signed releases: envelopes (DSSE), the root chain a pinned key starts, and
// the checks a signed manifest passes before the tree trusts it.
import { type Subtle } from "./digest.js";
import { ed25519Verifier, type VerifySubtle } from "./ed25519.js";
import { malformed, MosaicorError } from "./errors.js";
import { toHex } from "./hex.js";
import { type ReleaseState } from "./release_state.js";

export const ROOT_PAYLOAD_TYPE = "application/vnd.mosaicor.root+json";
export const MANIFEST_PAYLOAD_TYPE = "application/vnd.mosaicor.manifest+json";
/** The most an envelope may take: the manifest's cap. */
export const MAX_ENVELOPE_BYTES = 64 << 20;
export const MAX_SIGNATURES = 16;
/** How far past `expires` a release is still accepted, for clocks that run ahead. */
export const CLOCK_SKEW_MS = 5 * 60 * 1000;

export type SigningSubtle = Subtle & Partial<VerifySubtle>;

export interface Signature {
  keyid: string;
  sig: Uint8Array;
}

export interface Envelope {
  payloadType: string;
  payload: Uint8Array;
  signatures: Signature[];
}

export interface PublicKey {
  /** 64 hex digits: the SHA-256 of the 32 raw key bytes. */
  keyid: string;
  key: Uint8Array;
}

export interface RootVersion {
  version: number;
  rootKey: PublicKey;
  releaseKeys: PublicKey[];
  threshold: number;
}

/** The payload of a signed manifest, the baked manifest beside the signed fields. */
export interface SignedRelease {
  channel: string;
  version: number;
  expires: string;
  manifest: unknown;
}

export function untrusted(message: string, url?: string): MosaicorError {
  return new MosaicorError("untrusted", message, url);
}

// One character outside the alphabet. A pattern over groups of four would
// backtrack once per group and overflow the stack on fields of a few MiB.
const NOT_BASE64 = /[^A-Za-z0-9+/]/;

/** Whether `text` is standard base64 with its padding. */
function isStrictBase64(text: string): boolean {
  if (text.length % 4 !== 0) return false;
  const padding = text.endsWith("==") ? 2 : text.endsWith("=") ? 1 : 0;
  return !NOT_BASE64.test(text.slice(0, text.length - padding));
}

/** Standard base64 with padding, strictly; anything else is malformed. */
export function fromBase64(text: string, what: string): Uint8Array {
  if (!isStrictBase64(text)) throw malformed(`${what} is not standard base64`);
  const binary = atob(text);
  const out = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) out[i] = binary.charCodeAt(i);
  return out;
}

export function toBase64(bytes: Uint8Array): string {
  let binary = "";
  for (let i = 0; i < bytes.length; i += 0x8000) binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(binary);
}

const utf8 = new TextEncoder();

/** DSSE's pre-authentication encoding: what a signature covers. */
export function pae(payloadType: string, payload: Uint8Array): Uint8Array {
  const type = utf8.encode(payloadType);
  const head = utf8.encode(`DSSEv1 ${type.length} ${payloadType} ${payload.length} `);
  const out = new Uint8Array(head.length + payload.length);
  out.set(head);
  out.set(payload, head.length);
  return out;
}

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

/** Whether a parsed document has the shape of an envelope rather than of a manifest. */
export function looksLikeEnvelope(doc: unknown): boolean {
  return isObject(doc) && "payloadType" in doc && "signatures" in doc;
}

/** Reads an envelope, refusing another payload type and more than 16 signatures. */
export function readEnvelope(doc: unknown, payloadType: string): Envelope {
  if (!isObject(doc) || typeof doc.payloadType !== "string" || typeof doc.payload !== "string" || !Array.isArray(doc.signatures)) {
    throw malformed("not an envelope: it needs a string payloadType and payload and an array of signatures");
  }
  if (doc.payloadType !== payloadType) {
    throw malformed(`payloadType ${JSON.stringify(doc.payloadType)} is not the expected ${JSON.stringify(payloadType)}`);
  }
  if (doc.signatures.length > MAX_SIGNATURES) {
    throw malformed(`${doc.signatures.length} signatures, above the ${MAX_SIGNATURES} allowed`);
  }
  const signatures = doc.signatures.map((s, i) => {
    if (!isObject(s) || typeof s.keyid !== "string" || typeof s.sig !== "string") {
      throw malformed(`signatures[${i}] needs a string keyid and sig`);
    }
    return { keyid: s.keyid, sig: fromBase64(s.sig, `signatures[${i}].sig`) };
  });
  return { payloadType, payload: fromBase64(doc.payload, "payload"), signatures };
}

/** The payload's JSON, parsed only after its signatures were checked (or when none are asked for). */
export function payloadJson(envelope: Envelope): unknown {
  try {
    return JSON.parse(new TextDecoder("utf-8", { fatal: true }).decode(envelope.payload));
  } catch (e) {
    throw malformed(`payload is not valid JSON: ${(e as Error).message}`);
  }
}

export async function keyId(subtle: Subtle, key: Uint8Array): Promise<string> {
  return toHex(new Uint8Array(await subtle.digest("SHA-256", key as Uint8Array<ArrayBuffer>)));
}

async function readKey(subtle: Subtle, value: unknown, path: string): Promise<PublicKey> {
  if (!isObject(value) || typeof value.keyid !== "string" || typeof value.public_key !== "string") {
    throw malformed(`${path} needs a string keyid and public_key`);
  }
  const key = fromBase64(value.public_key, `${path}.public_key`);
  if (key.length !== 32) throw malformed(`${path}.public_key holds ${key.length} bytes, not 32`);
  if ((await keyId(subtle, key)) !== value.keyid) throw malformed(`${path}.keyid is not the SHA-256 of its public key`);
  return { keyid: value.keyid, key };
}

/** A root version's payload, with every keyid checked against its key. */
export async function readRoot(subtle: Subtle, doc: unknown): Promise<RootVersion> {
  if (!isObject(doc) || doc.type !== "root") throw malformed("a root payload must be an object of type \"root\"");
  const { version, threshold } = doc;
  if (!Number.isSafeInteger(version) || (version as number) < 1) throw malformed("root version must be an integer of at least 1");
  if (!Array.isArray(doc.release_keys)) throw malformed("release_keys must be an array");
  const releaseKeys = await Promise.all(doc.release_keys.map((k, i) => readKey(subtle, k, `release_keys[${i}]`)));
  if (!Number.isSafeInteger(threshold) || (threshold as number) < 1 || (threshold as number) > releaseKeys.length) {
    throw malformed(`threshold must be between 1 and the ${releaseKeys.length} release keys`);
  }
  return {
    version: version as number,
    rootKey: await readKey(subtle, doc.root_key, "root_key"),
    releaseKeys,
    threshold: threshold as number,
  };
}

/** A signed manifest's payload. */
export function readRelease(doc: unknown): SignedRelease {
  if (!isObject(doc)) throw malformed("a release payload must be an object");
  const { channel, version, expires, manifest } = doc;
  if (typeof channel !== "string") throw malformed("release channel must be a string");
  if (!Number.isSafeInteger(version) || (version as number) < 0) throw malformed("release version must be an unsigned integer");
  if (typeof expires !== "string" || !/^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z$/.test(expires) || Number.isNaN(Date.parse(expires))) {
    throw malformed("release expires must be a time like 2027-01-12T08:05:09Z");
  }
  if (!isObject(manifest)) throw malformed("release manifest must be an object");
  return { channel, version: version as number, expires, manifest };
}

/** Whether any of the envelope's signatures by `key` verifies. */
async function signedBy(subtle: SigningSubtle, envelope: Envelope, key: PublicKey): Promise<boolean> {
  const verify = await ed25519Verifier(subtle);
  const message = pae(envelope.payloadType, envelope.payload);
  for (const s of envelope.signatures) {
    if (s.keyid === key.keyid && (await verify(key.key, s.sig, message))) return true;
  }
  return false;
}

/**
 * The newest valid root version from `versions` (1 … M, in order): versions
 * before the first one whose root key is `pinned` and that signs itself are
 * skipped; each later one must be signed by the root key before it and by
 * its own.
 */
export async function followRootChain(
  subtle: SigningSubtle,
  versions: readonly Envelope[],
  pinned: Uint8Array,
): Promise<RootVersion> {
  let current: RootVersion | undefined;
  for (let n = 1; n <= versions.length; n++) {
    const envelope = versions[n - 1]!;
    const root = await readRoot(subtle, payloadJson(envelope));
    if (root.version !== n) throw malformed(`roots/${n}.root.json holds root version ${root.version}`);
    if (!current) {
      if (equalBytes(root.rootKey.key, pinned) && (await signedBy(subtle, envelope, root.rootKey))) current = root;
      continue;
    }
    if (!(await signedBy(subtle, envelope, current.rootKey))) {
      throw untrusted(`root version ${n} is not signed by the root key of version ${n - 1}`);
    }
    if (!(await signedBy(subtle, envelope, root.rootKey))) throw untrusted(`root version ${n} is not signed by its own root key`);
    current = root;
  }
  if (!current) throw untrusted("no root version is signed by the pinned root key");
  return current;
}

/**
 * Counts the distinct release keys of `root` with a valid signature on the
 * envelope; fewer than its threshold is refused, naming what went wrong.
 */
export async function checkThreshold(subtle: SigningSubtle, envelope: Envelope, root: RootVersion): Promise<void> {
  const verify = await ed25519Verifier(subtle);
  const message = pae(envelope.payloadType, envelope.payload);
  const valid = new Set<string>();
  let unknown = false;
  let failed: string | undefined;
  for (const s of envelope.signatures) {
    const key = root.releaseKeys.find((k) => k.keyid === s.keyid);
    if (!key) {
      unknown = true;
    } else if (!valid.has(key.keyid)) {
      if (await verify(key.key, s.sig, message)) valid.add(key.keyid);
      else failed ??= key.keyid;
    }
  }
  if (valid.size >= root.threshold) return;
  if (failed) throw untrusted(`signature by key ${failed} does not verify`);
  if (unknown) throw untrusted("signature by an unknown key");
  throw untrusted(`${valid.size} valid signatures by release keys, but ${root.threshold} are required`);
}

/**
 * The checks after the signatures, in order: the channel asked for,
 * rollback against what `state` has seen, then freeze. Returns the state to
 * record.
 */
export function checkRelease(release: SignedRelease, channel: string, state: ReleaseState, now: number): ReleaseState {
  if (release.channel !== channel) throw untrusted(`release is for channel ${release.channel}, not ${channel}`);
  const seen = state.channels[channel] ?? 0;
  if (release.version < seen) throw untrusted(`release version ${release.version} is older than version ${seen} already seen`);
  if (now > Date.parse(release.expires) + CLOCK_SKEW_MS) throw untrusted(`release expired at ${release.expires}`);
  return { ...state, channels: { ...state.channels, [channel]: Math.max(seen, release.version) } };
}

/** A root version lower than the highest seen is refused. */
export function checkRootVersion(version: number, state: ReleaseState): ReleaseState {
  if (version < state.root_version) {
    throw untrusted(`root version ${version} is older than version ${state.root_version} already seen`);
  }
  return { ...state, root_version: version };
}

/** Where a channel's manifest lives; `default` is the tree's manifest.json. */
export function channelManifestPath(channel: string): string {
  if (channel === "default") return "manifest.json";
  if (!/^[a-z0-9._-]{1,64}$/.test(channel) || channel === "." || channel === "..") {
    throw malformed(`channel name ${JSON.stringify(channel)} must be 1 to 64 lower-case letters, digits, '.', '_' or '-'`);
  }
  return `channels/${channel}/manifest.json`;
}

function equalBytes(a: Uint8Array, b: Uint8Array): boolean {
  return a.length === b.length && a.every((x, i) => x === b[i]);
}
