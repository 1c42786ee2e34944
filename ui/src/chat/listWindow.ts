// Which rows of a long list are drawn: those in view and a margin around them. The rest are stood in for
// by space of their remembered (or estimated) height, so that the scroll bar and positions stay true.

/** Where each row starts, from the top of the list: `n + 1` entries, the last one the whole height. */
export function rowOffsets(count: number, heightOf: (index: number) => number): number[] {
  const offsets = new Array<number>(count + 1);
  offsets[0] = 0;
  for (let i = 0; i < count; i++) offsets[i + 1] = offsets[i] + heightOf(i);
  return offsets;
}

/** The first index in `[lo, hi)` whose offset passes `test` (`hi` when none does); `test` must stay true once true. */
function firstWhere(offsets: number[], lo: number, hi: number, test: (offset: number) => boolean): number {
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (test(offsets[mid])) hi = mid;
    else lo = mid + 1;
  }
  return lo;
}

export interface DrawnRange {
  /** The first row drawn. */
  first: number;
  /** One past the last row drawn. */
  end: number;
  /** Space standing in for the rows above `first`, and below `end`. */
  before: number;
  after: number;
}

/**
 * The rows that meet the view `[top, top + height]`, widened by `margin` pixels each way. A view past
 * the end (a list that just became shorter) counts as scrolled to the end.
 */
export function drawnRange(offsets: number[], top: number, height: number, margin: number): DrawnRange {
  const count = offsets.length - 1;
  const total = offsets[count];
  const shown = Math.max(0, Math.min(top, total - height));
  const from = shown - margin;
  const to = shown + height + margin;
  // Row i is drawn when it ends below `from` and starts above `to`: offsets[i + 1] > from, offsets[i] < to.
  const first = Math.min(count, Math.max(0, firstWhere(offsets, 0, count + 1, (o) => o > from) - 1));
  const end = Math.min(count, Math.max(first, firstWhere(offsets, first, count + 1, (o) => o >= to)));
  return { first, end, before: offsets[first], after: total - offsets[end] };
}
