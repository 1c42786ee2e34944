import { X } from "lucide-react";
import { useI18n } from "../i18n/context";
import { dismissToast } from "../state/actions";
import { toastsStore, type Toast } from "../state/stores";

function ToastView({ toast }: { toast: Toast }) {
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
    </div>
  );
}

/** The columns toasts may centre on, narrowest first: the chat column, else the page beside the sidebar. */
export type ToastColumn = "--chat-mid" | "--main-mid";

/**
 * Keeps `name` on the root set to what `value` makes of the element's box, as the element or the window changes
 * size; none while `value` answers null. The answer stops it and takes the property away.
 */
export function publishBox(el: HTMLElement, name: string, value: (box: DOMRect) => string | null): () => void {
  if (typeof ResizeObserver !== "function") return () => {};
  const root = document.documentElement.style;
  const measure = () => {
    const text = value(el.getBoundingClientRect());
    if (text === null) root.removeProperty(name);
    else root.setProperty(name, text);
  };
  measure();
  const watch = new ResizeObserver(measure);
  watch.observe(el);
  window.addEventListener("resize", measure);
  return () => {
    watch.disconnect();
    window.removeEventListener("resize", measure);
    root.removeProperty(name);
  };
}

/**
 * A ref for the column: while it is in the page, the stylesheet learns (as `name` on the root) where its middle
 * stands, in px from the window's left, so that passing toasts centre on it rather than on the whole window.
 */
export function toastColumn(name: ToastColumn): (el: HTMLElement | null) => (() => void) | undefined {
  return (el) =>
    el === null ? undefined : publishBox(el, name, (box) => (box.width === 0 ? null : `${Math.round(box.left + box.width / 2)}px`));
}

// Made once: a ref that changes on every render would be detached and attached again each time.
export const chatColumnRef = toastColumn("--chat-mid");
export const mainColumnRef = toastColumn("--main-mid");

/** Passing toasts, over the composer and centred on the column the user works in. */
export function Toasts() {
  const passing = toastsStore.use().filter((t) => !t.sticky);
  return (
    <div className="toasts" role="status" aria-live="polite">
      {passing.map((t) => (
        <ToastView key={t.id} toast={t} />
      ))}
    </div>
  );
}

/**
 * Notices that stay until dismissed, as banners in the chat column under its header, where they hide nothing
 * the user may need meanwhile.
 */
export function Notices() {
  const { d } = useI18n();
  const notices = toastsStore.use().filter((t) => t.sticky);
  return notices.map((t) => (
    // Still a toast to whatever lists the toasts shown; the banner's look is its own.
    <div key={t.id} className="banner notice toast" role="alert">
      <div className="grow">{t.text}</div>
      <button type="button" className="toast-close" aria-label={d.common.close} title={d.common.close} onClick={() => dismissToast(t.id)}>
        <X size={16} />
      </button>
    </div>
  ));
}
