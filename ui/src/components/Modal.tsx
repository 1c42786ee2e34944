import { X } from "lucide-react";
import { useEffect, useRef, useState, type ReactNode } from "react";
import { useI18n } from "../i18n/context";

export interface ModalProps {
  title: ReactNode;
  children?: ReactNode;
  onClose: () => void;
  footer?: ReactNode;
  wide?: boolean;
}

/** A dialog over the whole window; Escape anywhere or a press on the backdrop itself closes it. */
export function Modal({ title, children, onClose, footer, wide }: ModalProps) {
  const { d } = useI18n();
  const close = useRef(onClose);
  close.current = onClose;
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") close.current();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);
  return (
    <div
      className="modal-back"
      onMouseDown={(e) => {
        if (e.target === e.currentTarget) onClose();
      }}
    >
      <div className={wide ? "modal wide" : "modal"} role="dialog" aria-modal="true">
        <div className="modal-head">
          <h3>{title}</h3>
          <button type="button" className="icon-btn" aria-label={d.common.close} title={d.common.close} onClick={onClose}>
            <X size={18} />
          </button>
        </div>
        <div className="modal-body">{children}</div>
        {footer ? <div className="modal-foot">{footer}</div> : null}
      </div>
    </div>
  );
}

export interface ConfirmDialogProps {
  title: ReactNode;
  text: ReactNode;
  ok: string;
  cancel: string;
  danger?: boolean;
  onOk: () => void;
  onClose: () => void;
}

/** Asks before an action; ok closes the dialog first, then acts. */
export function ConfirmDialog({ title, text, ok, cancel, danger, onOk, onClose }: ConfirmDialogProps) {
  return (
    <Modal
      title={title}
      onClose={onClose}
      footer={
        <>
          <button type="button" className="btn ghost" onClick={onClose}>
            {cancel}
          </button>
          <button
            type="button"
            className={danger ? "btn danger" : "btn primary"}
            onClick={() => {
              onClose();
              onOk();
            }}
          >
            {ok}
          </button>
        </>
      }
    >
      <p className="muted">{text}</p>
    </Modal>
  );
}

export interface PromptDialogProps {
  title: ReactNode;
  initial: string;
  ok: string;
  cancel: string;
  onOk: (text: string) => void;
  onClose: () => void;
}

/** Asks for one line of text; a blank answer is not accepted. */
export function PromptDialog({ title, initial, ok, cancel, onOk, onClose }: PromptDialogProps) {
  const [text, setText] = useState(initial);
  const submit = () => {
    const trimmed = text.trim();
    if (trimmed === "") return;
    onClose();
    onOk(trimmed);
  };
  return (
    <Modal
      title={title}
      onClose={onClose}
      footer={
        <>
          <button type="button" className="btn ghost" onClick={onClose}>
            {cancel}
          </button>
          <button type="button" className="btn primary" onClick={submit}>
            {ok}
          </button>
        </>
      }
    >
      <input
        className="input"
        dir="auto"
        autoFocus
        value={text}
        onChange={(e) => setText(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === "Enter" && !e.nativeEvent.isComposing) submit();
        }}
      />
    </Modal>
  );
}
