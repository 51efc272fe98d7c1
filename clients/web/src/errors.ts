/**
 * What kind of failure a {@link MosaicorError} reports.
 * - `malformed`: a manifest, catalog or archive that breaks its format, or a
 *   namespace label that cannot be one (a QmaError or NamespaceError is a
 *   MosaicorError of this kind, or `not-found` for an entry not there);
 * - `integrity`: bytes whose length or digest is not what the tree says;
 * - `not-found`: a namespace or resource the tree does not list, or a 404;
 * - `io`: a request that failed or was answered with another error status;
 * - `untrusted`: a release the signature checks refuse (bad or missing
 *   signatures, a forged root rotation, a rollback, an expired release, the
 *   wrong channel);
 * - `timeout`: a call that ran past its `timeoutMs`;
 * - `aborted`: a call stopped by the caller's `AbortSignal`.
 */
export type ErrorKind = "malformed" | "integrity" | "not-found" | "io" | "untrusted" | "timeout" | "aborted";

/** Every failure of this library. The message is complete and names the URL where there is one. */
export class MosaicorError extends Error {
  readonly kind: ErrorKind;
  /** The URL of the file the failure concerns, when it came from the network. */
  readonly url: string | undefined;

  constructor(kind: ErrorKind, message: string, url?: string) {
    super(message);
    this.name = "MosaicorError";
    this.kind = kind;
    this.url = url;
  }

  /** The same failure with `context: ` in front of its message. */
  within(context: string, url?: string): MosaicorError {
    return new MosaicorError(this.kind, `${context}: ${this.message}`, url ?? this.url);
  }
}

export function malformed(message: string): MosaicorError {
  return new MosaicorError("malformed", message);
}

/** A URL or label as messages show it: between double quotes. */
export function quoted(text: string): string {
  return JSON.stringify(text);
}
