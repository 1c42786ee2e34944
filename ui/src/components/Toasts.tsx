import { X } from "lucide-react";
import { useEffect, useState } from "react";
import { useI18n } from "../i18n/context";
import { dismissToast } from "../state/actions";
import { toastsStore, type Toast } from "../state/stores";

function ToastView({ toast, close }: { toast: Toast; close?: string }) {
  return (
    <div className={`toast ${toast.tone}`}>
      <div className="toast-text">
        <div>{toast.text}</div>
        {toast.detail ? (
          <div className="toast-detail" dir="ltr">
            {toast.detail}
          </div>
        ) : null}
      </div>
      {close !== undefined ? (
        <button type="button" className="toast-close" aria-label={close} title={close} onClick={() => dismissToast(toast.id)}>
          <X size={16} />
        </button>
      ) : null}
    </div>
  );
}

/**
 * How far above the window's bottom the chat's composer begins while `shown`, so that passing toasts stand
 * over it rather than on the text being written; 0 on a page without one. It follows the composer as it grows.
 */
function useComposerTop(shown: boolean): number {
  const [top, setTop] = useState(0);
  useEffect(() => {
    const composer = shown ? document.querySelector(".composer-wrap") : null;
    if (composer === null) {
      setTop(0);
      return;
    }
    const measure = () => setTop(Math.max(0, window.innerHeight - composer.getBoundingClientRect().top));
    const watch = new ResizeObserver(measure);
    watch.observe(composer);
    window.addEventListener("resize", measure);
    return () => {
      watch.disconnect();
      window.removeEventListener("resize", measure);
    };
  }, [shown]);
  return top;
}

/** Passing toasts above the composer; notices that stay, with their close button, at the top of the page. */
export function Toasts() {
  const { d } = useI18n();
  const toasts = toastsStore.use();
  const notices = toasts.filter((t) => t.sticky);
  const passing = toasts.filter((t) => !t.sticky);
  const composerTop = useComposerTop(passing.length > 0);
  return (
    <>
      {notices.length > 0 ? (
        <div className="toasts notices" role="alert">
          {notices.map((t) => (
            <ToastView key={t.id} toast={t} close={d.common.close} />
          ))}
        </div>
      ) : null}
      <div className="toasts" role="status" aria-live="polite" style={composerTop > 0 ? { bottom: composerTop } : undefined}>
        {passing.map((t) => (
          <ToastView key={t.id} toast={t} />
        ))}
      </div>
    </>
  );
}
