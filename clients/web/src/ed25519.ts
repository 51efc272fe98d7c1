// ed25519 signature checks: WebCrypto's own Ed25519 where the runtime has
// it (current Chromium, Node 18.4 and later), else @noble/ed25519, loaded
// only then.

/** The parts of WebCrypto that checking a signature uses. */
export type VerifySubtle = Pick<SubtleCrypto, "importKey" | "verify" | "digest">;

type Verify = (publicKey: Uint8Array, signature: Uint8Array, message: Uint8Array) => Promise<boolean>;

const chosen = new WeakMap<object, Promise<Verify>>();

/** A verifier for `subtle`: WebCrypto when it knows Ed25519, the fallback otherwise. */
export function ed25519Verifier(subtle: Partial<VerifySubtle> | undefined): Promise<Verify> {
  const key = subtle ?? chosen;
  let verifier = chosen.get(key);
  if (!verifier) {
    verifier = choose(subtle);
    chosen.set(key, verifier);
  }
  return verifier;
}

const buffer = (bytes: Uint8Array) => bytes as Uint8Array<ArrayBuffer>;

// A valid public key (RFC 8032's first test key), to ask whether the runtime knows Ed25519.
const PROBE_KEY = Uint8Array.from(
  "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a".match(/../g)!,
  (h) => parseInt(h, 16),
);

/** Whether `subtle` checks Ed25519 itself. */
export async function hasWebCryptoEd25519(subtle: Partial<VerifySubtle> | undefined): Promise<boolean> {
  if (!subtle?.importKey || !subtle.verify) return false;
  try {
    await subtle.importKey("raw", PROBE_KEY, { name: "Ed25519" }, false, ["verify"]);
    return true;
  } catch {
    return false;
  }
}

async function choose(subtle: Partial<VerifySubtle> | undefined, fallback = false): Promise<Verify> {
  if (!fallback && (await hasWebCryptoEd25519(subtle))) {
    const s = subtle as VerifySubtle;
    return async (publicKey, signature, message) => {
      try {
        const key = await s.importKey("raw", buffer(publicKey), { name: "Ed25519" }, false, ["verify"]);
        return await s.verify({ name: "Ed25519" }, key, buffer(signature), buffer(message));
      } catch {
        return false;
      }
    };
  }
  const noble = await import("@noble/ed25519");
  // Node 18 has WebCrypto only as a module, not as globalThis.crypto, where
  // the fallback looks for its SHA-512.
  const digest = (globalThis as { crypto?: { subtle?: Pick<SubtleCrypto, "digest"> } }).crypto?.subtle ?? subtle;
  if (!(globalThis as { crypto?: unknown }).crypto && digest?.digest) {
    const d = digest as Pick<SubtleCrypto, "digest">;
    noble.hashes.sha512Async = async (m) => new Uint8Array(await d.digest("SHA-512", buffer(m)));
  }
  return async (publicKey, signature, message) => {
    try {
      // RFC 8032's strict rules, as OpenSSL and WebCrypto check them.
      return await noble.verifyAsync(signature, message, publicKey, { zip215: false });
    } catch {
      return false;
    }
  };
}

/** Checks with the fallback alone, whatever the runtime has (for tests that compare both). */
export function fallbackVerifier(subtle?: Partial<VerifySubtle>): Promise<Verify> {
  return choose(subtle, true);
}
