import assert from "node:assert/strict";

import { MosaicorError } from "../../src/errors.js";

/** The message of the `malformed` error `read` throws, or "decoded" when it throws none. */
export function failure(read: () => unknown): string {
  try {
    read();
    return "decoded";
  } catch (e) {
    assert.ok(e instanceof MosaicorError && e.kind === "malformed", String(e));
    return e.message;
  }
}
