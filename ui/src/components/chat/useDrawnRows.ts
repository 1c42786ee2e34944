import { useEffect, useLayoutEffect, useMemo, useRef, useState, type RefObject } from "react";
import type { ListRow, RowShape } from "../../chat/listing";
import { drawnRange, rowOffsets, type DrawnRange } from "../../chat/listWindow";

// Rows drawn beyond the view on each side, in pixels: enough that a key or a wheel step seldom shows a gap.
export const DRAW_MARGIN_PX = 600;
// Heights until a row of the shape has been drawn and measured.
const GUESSED_HEIGHT: Record<RowShape, number> = { heading: 36, folder: 38, chat: 44, found: 62 };

/**
 * The rows of `rows` to draw in the scrolling `list`: those in view and a margin. Each drawn row (an
 * element with `data-row` = its index) is measured after drawing; its height counts for it from then on,
 * and for the rows of its shape not drawn yet. Rows of one group touch; `gap` separates groups.
 */
export function useDrawnRows(list: RefObject<HTMLElement | null>, rows: ListRow[]): DrawnRange {
  const heights = useRef<Record<RowShape, Map<string, number>>>({
    heading: new Map(),
    folder: new Map(),
    chat: new Map(),
    found: new Map(),
  });
  const shapes = useRef<Record<RowShape, number>>({ ...GUESSED_HEIGHT });
  const gap = useRef(0);
  // Before the list is laid out, the window's height stands in for its own.
  const [view, setView] = useState({ top: 0, height: window.innerHeight });
  const [measured, setMeasured] = useState(0);

  const offsets = useMemo(
    () =>
      rowOffsets(rows.length, (i) => {
        const row = rows[i];
        const own = heights.current[row.shape].get(row.key) ?? shapes.current[row.shape];
        const endsGroup = i + 1 < rows.length && rows[i + 1].group !== row.group;
        return own + (endsGroup ? gap.current : 0);
      }),
    // `measured` counts the changes of the remembered heights.
    [rows, measured],
  );
  const range = drawnRange(offsets, view.top, view.height, DRAW_MARGIN_PX);

  useEffect(() => {
    const el = list.current;
    if (!el) return;
    const look = () => {
      // Not laid out (hidden, or no layout at all): keep what stands in for the view.
      if (el.clientHeight === 0) return;
      setView((v) => (v.top === el.scrollTop && v.height === el.clientHeight ? v : { top: el.scrollTop, height: el.clientHeight }));
    };
    look();
    el.addEventListener("scroll", look, { passive: true });
    const resized = typeof ResizeObserver === "function" ? new ResizeObserver(look) : null;
    resized?.observe(el);
    return () => {
      el.removeEventListener("scroll", look);
      resized?.disconnect();
    };
  }, [list]);

  // After every drawing: the drawn rows' real heights (a row's top margin included), and the groups' gap.
  useLayoutEffect(() => {
    const el = list.current;
    if (!el) return;
    let changed = false;
    const listGap = parseFloat(getComputedStyle(el).rowGap) || 0;
    if (listGap !== gap.current) {
      gap.current = listGap;
      changed = true;
    }
    for (const node of el.querySelectorAll<HTMLElement>("[data-row]")) {
      const row = rows[Number(node.dataset.row)];
      const box = node.getBoundingClientRect().height;
      if (!row || box === 0) continue;
      const height = box + (parseFloat(getComputedStyle(node).marginTop) || 0);
      shapes.current[row.shape] = height;
      const remembered = heights.current[row.shape];
      if (Math.abs((remembered.get(row.key) ?? -1) - height) > 0.5) {
        remembered.set(row.key, height);
        changed = true;
      }
    }
    if (changed) setMeasured((n) => n + 1);
  });

  return range;
}
