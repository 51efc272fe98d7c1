import assert from "node:assert/strict";
import { test } from "node:test";

import { MosaicorError } from "../src/errors.js";
import { decodeTexture, TEXTURE_FORMATS } from "../src/texture.js";

function texture(width: number, height: number, format: number, pixels: number[], id = 0x06000001): Uint8Array {
  const out = new Uint8Array(24 + pixels.length);
  const view = new DataView(out.buffer);
  [id, 0, width, height, format, pixels.length].forEach((v, i) => view.setUint32(i * 4, v >>> 0, true));
  out.set(pixels, 24);
  return out;
}

const pixel = (rgba: Uint8ClampedArray, i: number) => Array.from(rgba.subarray(i * 4, i * 4 + 4));

test("direct-colour formats come out as RGBA", () => {
  const cases: Array<[string, number, number[], number[]]> = [
    ["A8R8G8B8 is B, G, R, A in memory", TEXTURE_FORMATS.A8R8G8B8, [0x10, 0x20, 0x30, 0x80], [0x30, 0x20, 0x10, 0x80]],
    ["R8G8B8 is B, G, R", TEXTURE_FORMATS.R8G8B8, [0x10, 0x20, 0x30], [0x30, 0x20, 0x10, 255]],
    ["R5G6B5: pure red", TEXTURE_FORMATS.R5G6B5, [0x00, 0xf8], [255, 0, 0, 255]],
    ["R5G6B5: pure green", TEXTURE_FORMATS.R5G6B5, [0xe0, 0x07], [0, 255, 0, 255]],
    ["A4R4G4B4", TEXTURE_FORMATS.A4R4G4B4, [0x21, 0x8f], [0xff, 0x22, 0x11, 0x88]],
    ["A8 is white with alpha", TEXTURE_FORMATS.A8, [0x40], [255, 255, 255, 0x40]],
  ];
  for (const [name, format, bytes, rgba] of cases) {
    const decoded = decodeTexture(texture(1, 1, format, bytes))!;
    assert.deepEqual(pixel(decoded.rgba, 0), rgba, name);
  }
});

test("DXT blocks: colour end points, their mixes, DXT1's transparent index, DXT3 and DXT5 alpha", () => {
  // Red and blue end points; pixels 0 to 3 take indexes 0, 1, 2, 3, the rest 0.
  const colour = (c0: number, c1: number) => [c0 & 0xff, c0 >> 8, c1 & 0xff, c1 >> 8, 0b11100100, 0, 0, 0];
  const opaque = decodeTexture(texture(4, 4, TEXTURE_FORMATS.DXT1, colour(0xf800, 0x001f)))!;
  assert.deepEqual([0, 1, 2, 3, 15].map((i) => pixel(opaque.rgba, i)), [
    [255, 0, 0, 255], [0, 0, 255, 255], [170, 0, 85, 255], [85, 0, 170, 255], [255, 0, 0, 255],
  ]);
  const punched = decodeTexture(texture(4, 4, TEXTURE_FORMATS.DXT1, colour(0x001f, 0xf800)))!;
  assert.deepEqual([2, 3].map((i) => pixel(punched.rgba, i)), [[127, 0, 127, 255], [0, 0, 0, 0]]);

  const dxt3 = decodeTexture(texture(4, 4, TEXTURE_FORMATS.DXT3, [0x5f, 0, 0, 0, 0, 0, 0, 0xa0, ...colour(0xf800, 0x001f)]))!;
  assert.deepEqual([0, 1, 2, 15].map((i) => pixel(dxt3.rgba, i)[3]), [0xff, 0x55, 0, 0xaa]);
  // Alpha end points 200 and 100 (eight levels); pixel 0 index 0, pixel 1 index 1, pixel 2 index 2.
  const dxt5 = decodeTexture(texture(4, 4, TEXTURE_FORMATS.DXT5, [200, 100, 0b10001000, 0, 0, 0, 0, 0, ...colour(0xf800, 0x001f)]))!;
  assert.deepEqual([0, 1, 2].map((i) => pixel(dxt5.rgba, i)[3]), [200, 100, 185]);
  // Edges that are not a multiple of 4 take the blocks' top-left pixels.
  assert.equal(decodeTexture(texture(2, 3, TEXTURE_FORMATS.DXT1, colour(0xf800, 0x001f)))!.rgba.length, 2 * 3 * 4);
});

test("palette and unknown formats are not drawn; data too short for its size is malformed", () => {
  assert.equal(decodeTexture(texture(1, 1, TEXTURE_FORMATS.P8, [0, 0, 0, 0, 0])), undefined);
  assert.equal(decodeTexture(texture(1, 1, 0x12345678, [0])), undefined);
  for (const bytes of [texture(4, 4, TEXTURE_FORMATS.DXT1, [1, 2, 3]), texture(2, 2, TEXTURE_FORMATS.A8R8G8B8, [1, 2, 3, 4]), new Uint8Array(23)]) {
    assert.throws(() => decodeTexture(bytes), (e) => e instanceof MosaicorError && e.kind === "malformed");
  }
  const negative = texture(1, 1, TEXTURE_FORMATS.A8, [0]);
  new DataView(negative.buffer).setInt32(20, -1, true);
  assert.throws(() => decodeTexture(negative), /-1 bytes is out of range/);
});
