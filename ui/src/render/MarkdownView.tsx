// Markdown views for answers and model cards. The renderer is loaded on first use; until it is
// there the text is shown as it is.
import { memo, useEffect, useState, type ComponentType } from "react";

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

function useRenderer(): Renderer | null {
  const [renderer, setRenderer] = useState<Renderer | null>(() => loaded);
  useEffect(() => {
    if (renderer) return;
    let live = true;
    loadMarkdownRenderer().then(
      (r) => {
        if (live) setRenderer(() => r);
      },
      () => {},
    );
    return () => {
      live = false;
    };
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
