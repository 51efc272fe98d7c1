// ed25519 signature checks: WebCrypto's own Ed25519 where the runtime has
// it (current Chromium, Node 18.4 and later), else @noble/ed25519, loaded
// only then.

/** The parts of WebCrypto that checking a signature uses. */
export type VerifySubtle = Pick<SubtleCrypto, "importKey" | "verify">;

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

async function choose(subtle: Partial<VerifySubtle> | undefined): Promise<Verify> {
  if (subtle?.importKey && subtle.verify) {
    const s = subtle as VerifySubtle;
    try {
      // Any 32 bytes import as a key: this only asks whether the algorithm is known.
      await s.importKey("raw", new Uint8Array(32), { name: "Ed25519" }, false, ["verify"]);
      return async (publicKey, signature, message) => {
        try {
          const key = await s.importKey("raw", buffer(publicKey), { name: "Ed25519" }, false, ["verify"]);
          return await s.verify({ name: "Ed25519" }, key, buffer(signature), buffer(message));
        } catch {
          return false;
        }
      };
    } catch {
      // Not supported here: fall through.
    }
  }
  const noble = await import("@noble/ed25519");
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
export function fallbackVerifier(): Promise<Verify> {
  return choose(undefined);
}
