/** Neighbouring entries at most this many bytes apart are fetched in one range by default. */
export const DEFAULT_RANGE_GAP = 16 * 1024;
/** A merged range grows no longer than this (one entry alone may be longer). */
export const MAX_MERGED_RANGE = 1 << 20;

/** Where one wanted entry's stored bytes lie. */
export interface StoredSpan {
  pack: number;
  offset: number;
  storedLength: number;
}

/** One request: a byte range of one pack and the wanted entries (indices into the caller's list) it serves. */
export interface MergedRange {
  pack: number;
  offset: number;
  length: number;
  entries: number[];
}

/**
 * Sorts `spans` by (pack, offset) and merges neighbours whose gap is at most
 * `gap` bytes while the merged range stays within `cap` bytes. A span inside
 * a range already (a repeat) joins it without growing it.
 */
export function mergeRanges(spans: readonly StoredSpan[], gap = DEFAULT_RANGE_GAP, cap = MAX_MERGED_RANGE): MergedRange[] {
  const order = spans.map((_, i) => i);
  order.sort((a, b) => spans[a]!.pack - spans[b]!.pack || spans[a]!.offset - spans[b]!.offset);
  const ranges: MergedRange[] = [];
  for (const i of order) {
    const s = spans[i]!;
    const end = s.offset + s.storedLength;
    const last = ranges[ranges.length - 1];
    if (last && last.pack === s.pack) {
      const lastEnd = last.offset + last.length;
      if (end <= lastEnd) {
        last.entries.push(i);
        continue;
      }
      if (s.offset >= lastEnd && s.offset - lastEnd <= gap && end - last.offset <= cap) {
        last.length = end - last.offset;
        last.entries.push(i);
        continue;
      }
    }
    ranges.push({ pack: s.pack, offset: s.offset, length: s.storedLength, entries: [i] });
  }
  return ranges;
}
