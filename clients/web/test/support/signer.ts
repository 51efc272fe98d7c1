// Keys, roots and signed manifests made with Node's own ed25519, as the
// publishing side writes them: DSSE envelopes over the payload bytes.
import { createHash, generateKeyPairSync, sign } from "node:crypto";

import { MANIFEST_PAYLOAD_TYPE, pae, ROOT_PAYLOAD_TYPE, toBase64 } from "../../src/signing.js";

export interface TestKey {
  publicKey: Uint8Array;
  /** Standard base64 of the 32 raw public-key bytes. */
  text: string;
  keyid: string;
  sign(message: Uint8Array): Uint8Array;
}

export function newKey(): TestKey {
  const { publicKey, privateKey } = generateKeyPairSync("ed25519");
  // The raw key is the last 32 bytes of its SubjectPublicKeyInfo.
  const raw = new Uint8Array(publicKey.export({ format: "der", type: "spki" }).subarray(-32));
  return {
    publicKey: raw,
    text: toBase64(raw),
    keyid: createHash("sha256").update(raw).digest("hex"),
    sign: (message) => new Uint8Array(sign(null, message, privateKey)),
  };
}

const json = (value: unknown) => new TextEncoder().encode(JSON.stringify(value));

/** An envelope of `payload` (an object, or bytes as sent) signed by each of `signers`. */
export function envelope(payloadType: string, payload: unknown, signers: TestKey[]): Record<string, unknown> {
  const body = payload instanceof Uint8Array ? payload : json(payload);
  return {
    payloadType,
    payload: toBase64(body),
    signatures: signers.map((k) => ({ keyid: k.keyid, sig: toBase64(k.sign(pae(payloadType, body))) })),
  };
}

const entry = (k: TestKey) => ({ keyid: k.keyid, public_key: k.text });

export function rootEnvelope(version: number, rootKey: TestKey, releaseKeys: TestKey[], threshold: number, signers: TestKey[]) {
  const payload = { type: "root", version, root_key: entry(rootKey), release_keys: releaseKeys.map(entry), threshold };
  return envelope(ROOT_PAYLOAD_TYPE, payload, signers);
}

export function manifestEnvelope(
  manifest: unknown,
  signers: TestKey[],
  fields: { channel?: string; version?: number; expires?: string } = {},
) {
  const payload = { channel: "default", version: 1, expires: "2099-01-01T00:00:00Z", ...fields, manifest };
  return envelope(MANIFEST_PAYLOAD_TYPE, payload, signers);
}

/** The files of a root history: root.json (the newest) and roots/{N}.root.json for each. */
export function rootFiles(versions: Array<Record<string, unknown>>): Map<string, Uint8Array> {
  const files = new Map<string, Uint8Array>();
  versions.forEach((v, i) => files.set(`roots/${i + 1}.root.json`, json(v)));
  if (versions.length > 0) files.set("root.json", json(versions[versions.length - 1]));
  return files;
}

export { json as jsonBytes };
