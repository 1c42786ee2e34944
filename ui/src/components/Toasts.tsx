import { X } from "lucide-react";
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

/** Passing toasts above the composer; notices that stay, with their close button, at the top of the page. */
export function Toasts() {
  const { d } = useI18n();
  const toasts = toastsStore.use();
  const notices = toasts.filter((t) => t.sticky);
  const passing = toasts.filter((t) => !t.sticky);
  return (
    <>
      {notices.length > 0 ? (
        <div className="toasts notices" role="alert">
          {notices.map((t) => (
            <ToastView key={t.id} toast={t} close={d.common.close} />
          ))}
        </div>
      ) : null}
      <div className="toasts" role="status" aria-live="polite">
        {passing.map((t) => (
          <ToastView key={t.id} toast={t} />
        ))}
      </div>
    </>
  );
}
