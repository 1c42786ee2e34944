// Markdown views for answers and model cards. The renderer is loaded on first use; until a view's turn to
// draw with it comes, its text is shown as it is.
import { memo, useLayoutEffect, useState, type ComponentType } from "react";
import { flushSync } from "react-dom";

type Renderer = ComponentType<{ text: string; growing?: boolean }>;

let loading: Promise<Renderer> | null = null;
let loaded: Renderer | null = null;

/** Loads the renderer module once; later calls share the same promise. */
export function loadMarkdownRenderer(): Promise<Renderer> {
  if (!loading) {
    loading = import("./MarkdownRenderer").then(
      (m) => (loaded = m.default),
      (e) => {
        loading = null;
        throw e;
      },
    );
  }
  return loading;
}

// Without a way to know when the page is idle, the renderer is loaded this long after it was asked for.
const IDLE_LOAD_MS = 1000;

/**
 * Loads the renderer once the page is idle, so that the first answers drawn do not wait for it (nor the page
 * while its module is taken in). The answer cancels the wait.
 */
export function loadMarkdownRendererWhenIdle(): () => void {
  const load = () => void loadMarkdownRenderer().catch(() => {});
  if (typeof requestIdleCallback === "function") {
    const handle = requestIdleCallback(load);
    return () => cancelIdleCallback(handle);
  }
  const timer = setTimeout(load, IDLE_LOAD_MS);
  return () => clearTimeout(timer);
}

// Views whose text waits to be drawn as Markdown: each view is drawn as plain text first, and as Markdown in a
// task of its own after a frame, one view a frame, so that a chat opening with many answers is painted at once
// and the page is not held for as long as drawing them all takes. The view mounted last (the newest message, at
// the bottom of the list) goes first.
const waiting: Array<() => void> = [];
let draining = false;

/**
 * Dispatched on the window before and after a view is drawn in a task of its own, whose height may change:
 * what keeps the page in place learns where it stands before, and holds it after.
 */
export const MARKDOWN_DRAWING = "velmor-markdown-drawing";
export const MARKDOWN_DRAWN = "velmor-markdown-drawn";

function drawNext(): void {
  window.dispatchEvent(new Event(MARKDOWN_DRAWING));
  flushSync(() => waiting.pop()?.());
  window.dispatchEvent(new Event(MARKDOWN_DRAWN));
  if (waiting.length > 0) afterPaint(drawNext);
  else draining = false;
}

/** Calls `then` in a task after the next frame: what the page shows now is painted first. */
function afterPaint(then: () => void): void {
  if (typeof requestAnimationFrame !== "function") setTimeout(then, 0);
  else requestAnimationFrame(() => setTimeout(then, 0));
}

/** Calls `draw` (a state change) at the view's turn, once the renderer is there; the answer takes it out of the queue. */
function queueDraw(draw: () => void): () => void {
  waiting.push(draw);
  if (!draining) {
    draining = true;
    if (loaded) afterPaint(drawNext);
    else
      loadMarkdownRenderer().then(
        () => afterPaint(drawNext),
        () => {
          draining = false;
        },
      );
  }
  return () => {
    const at = waiting.indexOf(draw);
    if (at >= 0) waiting.splice(at, 1);
  };
}

/** Draws every waiting view now, when the renderer is there: the page is about to be printed as it stands. */
export function drawAllMarkdownNow(): void {
  if (loaded) flushSync(() => waiting.splice(0).forEach((draw) => draw()));
}

function useRenderer(): Renderer | null {
  const [renderer, setRenderer] = useState<Renderer | null>(null);
  useLayoutEffect(() => {
    if (renderer) return;
    return queueDraw(() => setRenderer(() => loaded));
  }, [renderer]);
  return renderer;
}

/**
 * Text shown as Markdown; re-renders only when its text changes, and a text that grows (a streamed
 * answer, `growing` until it ends) costs work for its new part only.
 */
export const MarkdownView = memo(function MarkdownView({ text, growing = false }: { text: string; growing?: boolean }) {
  const Renderer = useRenderer();
  if (!Renderer) {
    return (
      <div className="md" dir="auto" style={{ whiteSpace: "pre-wrap" }}>
        {text}
      </div>
    );
  }
  return <Renderer text={text} growing={growing} />;
});
