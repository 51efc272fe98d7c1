// Texture records (eor/portal 0x06…): the header the asset library reads,
// and the pixels of the common formats as RGBA, ready for an ImageData.
// Palette formats need another record and are not drawn here.
import { malformed } from "./errors.js";

/** Pixel format codes: Direct3D 9 codes and DXT four-character codes (bytes in data order). */
export const TEXTURE_FORMATS = {
  R8G8B8: 20,
  A8R8G8B8: 21,
  R5G6B5: 23,
  A4R4G4B4: 26,
  A8: 28,
  P8: 41,
  INDEX16: 101,
  DXT1: 0x31545844,
  DXT3: 0x33545844,
  DXT5: 0x35545844,
} as const;

// The largest edge drawn: textures of the asset library are at most 2048 pixels wide.
const MAX_EDGE = 4096;

export interface TextureHeader {
  id: number;
  width: number;
  height: number;
  format: number;
  /** The pixel data, as stored. */
  pixels: Uint8Array;
}

export interface DecodedTexture extends TextureHeader {
  /** Width × height × 4 bytes, RGBA, rows top to bottom. */
  rgba: Uint8ClampedArray;
}

/** A texture record's header and pixel bytes, as the asset library reads them. */
export function readTexture(bytes: Uint8Array): TextureHeader {
  if (bytes.length < 24) throw malformed(`a texture needs a 24-byte header, found ${bytes.length} bytes`);
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const length = view.getInt32(20, true);
  if (length < 0) throw malformed(`texture pixel data of ${length} bytes is out of range for a size`);
  if (length > bytes.length - 24) throw malformed(`texture pixel data of ${length} bytes runs past the ${bytes.length - 24} bytes left`);
  return {
    id: view.getUint32(0, true),
    width: view.getUint32(8, true),
    height: view.getUint32(12, true),
    format: view.getUint32(16, true),
    pixels: bytes.subarray(24, 24 + length),
  };
}

/** The name of a pixel format code, or its number. */
export function textureFormatName(format: number): string {
  const known = Object.entries(TEXTURE_FORMATS).find(([, code]) => code === format);
  return known ? known[0] : `0x${format.toString(16)}`;
}

/**
 * A texture's pixels as RGBA, for the formats drawn without a palette: DXT1,
 * DXT3, DXT5, A8R8G8B8, R8G8B8, R5G6B5, A4R4G4B4 and A8. Undefined for the
 * other formats; malformed when the pixel data is shorter than the format
 * and size need.
 */
export function decodeTexture(bytes: Uint8Array): DecodedTexture | undefined {
  const header = readTexture(bytes);
  const { width, height, format, pixels } = header;
  if (width === 0 || height === 0 || width > MAX_EDGE || height > MAX_EDGE) return undefined;
  const rgba = new Uint8ClampedArray(width * height * 4);
  const need = (n: number) => {
    if (pixels.length < n) throw malformed(`a ${width}×${height} ${textureFormatName(format)} texture needs ${n} bytes of pixels, found ${pixels.length}`);
  };
  const perPixel = (size: number, put: (at: number, out: number) => void) => {
    need(width * height * size);
    for (let i = 0; i < width * height; i++) put(i * size, i * 4);
  };
  const p = pixels;
  switch (format) {
    case TEXTURE_FORMATS.A8R8G8B8: // B, G, R, A in memory
      perPixel(4, (at, out) => rgba.set([p[at + 2]!, p[at + 1]!, p[at]!, p[at + 3]!], out));
      break;
    case TEXTURE_FORMATS.R8G8B8:
      perPixel(3, (at, out) => rgba.set([p[at + 2]!, p[at + 1]!, p[at]!, 255], out));
      break;
    case TEXTURE_FORMATS.R5G6B5:
      perPixel(2, (at, out) => rgba.set([...rgb565(p[at]! | (p[at + 1]! << 8)), 255], out));
      break;
    case TEXTURE_FORMATS.A4R4G4B4:
      perPixel(2, (at, out) => {
        const v = p[at]! | (p[at + 1]! << 8);
        rgba.set([((v >> 8) & 15) * 17, ((v >> 4) & 15) * 17, (v & 15) * 17, (v >> 12) * 17], out);
      });
      break;
    case TEXTURE_FORMATS.A8:
      perPixel(1, (at, out) => rgba.set([255, 255, 255, p[at]!], out));
      break;
    case TEXTURE_FORMATS.DXT1:
    case TEXTURE_FORMATS.DXT3:
    case TEXTURE_FORMATS.DXT5:
      decodeBlocks(header, rgba);
      break;
    default:
      return undefined;
  }
  return { ...header, rgba };
}

function rgb565(v: number): [number, number, number] {
  return [((v >> 11) * 255 + 15) / 31, (((v >> 5) & 63) * 255 + 31) / 63, ((v & 31) * 255 + 15) / 31].map(Math.floor) as [number, number, number];
}

// DXT: 4×4 blocks, left to right and top to bottom; a colour block of two
// RGB565 end points and 2-bit indexes, after (DXT3) explicit 4-bit alpha or
// (DXT5) two alpha end points and 3-bit indexes.
function decodeBlocks({ width, height, format, pixels }: TextureHeader, rgba: Uint8ClampedArray): void {
  const blockSize = format === TEXTURE_FORMATS.DXT1 ? 8 : 16;
  const across = Math.ceil(width / 4);
  const down = Math.ceil(height / 4);
  if (pixels.length < across * down * blockSize) {
    throw malformed(`a ${width}×${height} ${textureFormatName(format)} texture needs ${across * down * blockSize} bytes of pixels, found ${pixels.length}`);
  }
  const alpha = new Uint8Array(16);
  const colours = [new Uint8Array(4), new Uint8Array(4), new Uint8Array(4), new Uint8Array(4)];
  for (let by = 0; by < down; by++) {
    for (let bx = 0; bx < across; bx++) {
      let at = (by * across + bx) * blockSize;
      alpha.fill(255);
      if (format === TEXTURE_FORMATS.DXT3) {
        for (let i = 0; i < 16; i++) alpha[i] = ((pixels[at + (i >> 1)]! >> ((i & 1) * 4)) & 15) * 17;
        at += 8;
      } else if (format === TEXTURE_FORMATS.DXT5) {
        const [a0, a1] = [pixels[at]!, pixels[at + 1]!];
        const levels = [a0, a1];
        for (let i = 1; i < (a0 > a1 ? 7 : 5); i++) levels.push(a0 > a1 ? ((7 - i) * a0 + i * a1) / 7 : ((5 - i) * a0 + i * a1) / 5);
        if (a0 <= a1) levels.push(0, 255);
        let bits = 0;
        for (let i = 0; i < 6; i++) bits += pixels[at + 2 + i]! * 2 ** (8 * i);
        for (let i = 0; i < 16; i++) alpha[i] = levels[Math.floor(bits / 2 ** (3 * i)) & 7]!;
        at += 8;
      }
      const c0 = pixels[at]! | (pixels[at + 1]! << 8);
      const c1 = pixels[at + 2]! | (pixels[at + 3]! << 8);
      const [e0, e1] = [rgb565(c0), rgb565(c1)];
      colours[0]!.set([...e0, 255]);
      colours[1]!.set([...e1, 255]);
      if (c0 > c1 || format !== TEXTURE_FORMATS.DXT1) {
        colours[2]!.set([...mix(e0, e1, 2, 1, 3), 255]);
        colours[3]!.set([...mix(e0, e1, 1, 2, 3), 255]);
      } else {
        colours[2]!.set([...mix(e0, e1, 1, 1, 2), 255]);
        colours[3]!.set([0, 0, 0, 0]);
      }
      const indexes = pixels[at + 4]! | (pixels[at + 5]! << 8) | (pixels[at + 6]! << 16) | (pixels[at + 7]! * 2 ** 24);
      for (let i = 0; i < 16; i++) {
        const [x, y] = [bx * 4 + (i & 3), by * 4 + (i >> 2)];
        if (x >= width || y >= height) continue;
        const colour = colours[Math.floor(indexes / 2 ** (2 * i)) & 3]!;
        const out = (y * width + x) * 4;
        rgba.set(colour, out);
        if (format !== TEXTURE_FORMATS.DXT1) rgba[out + 3] = alpha[i]!;
      }
    }
  }
}

function mix(a: number[], b: number[], wa: number, wb: number, total: number): number[] {
  return a.map((v, i) => Math.floor((v * wa + b[i]! * wb) / total));
}
