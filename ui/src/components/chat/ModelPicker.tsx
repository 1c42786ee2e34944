import { Check, ChevronDown, LoaderCircle, Sparkles } from "lucide-react";
import { memo, useCallback, useRef, useState } from "react";
import { modelDistinctions } from "../../chat/listing";
import { useI18n } from "../../i18n/context";
import type { Go } from "../../navigation";
import { canLoad, loadModel, showError } from "../../state";
import { engineStatusStore, installedStore } from "../../state/stores";
import type { Installed } from "../../types";
import { useOutsidePress } from "./useOutsidePress";

/** The loaded model and a menu of the installed ones; choosing another model loads it. */
export const ModelPicker = memo(function ModelPicker({ go }: { go: Go }) {
  const { d } = useI18n();
  const status = engineStatusStore.use();
  const installed = installedStore.use();
  const [open, setOpen] = useState(false);
  const box = useRef<HTMLDivElement>(null);
  const close = useCallback(() => setOpen(false), []);
  useOutsidePress(open, box, close);

  const loaded = installed.find((m) => m.id === status.model);
  const available = installed.filter(canLoad);
  const distinctions = modelDistinctions(available);

  const choose = (model: Installed) => {
    setOpen(false);
    if (model.id === status.model && status.state !== "error") return;
    loadModel(d, model.id).catch((e) => showError(d, e));
  };

  return (
    <div className="model-picker" ref={box}>
      <button
        type="button"
        className={`picker-btn ${status.state}`}
        aria-haspopup="menu"
        aria-expanded={open}
        onClick={() => setOpen(!open)}
      >
        {status.state === "loading" ? <LoaderCircle size={16} className="spin" /> : <Sparkles size={16} />}
        <span className="ellipsis">{loaded ? loaded.name : d.chat.noModel}</span>
        <ChevronDown size={15} />
      </button>
      {open ? (
        <div className="menu picker-menu" role="menu">
          {available.length === 0 ? (
            <div className="pad center">
              <p className="muted">{d.chat.noInstalled}</p>
              <button
                type="button"
                className="btn primary sm mt8"
                onClick={() => {
                  setOpen(false);
                  go("store");
                }}
              >
                {d.chat.getModels}
              </button>
            </div>
          ) : (
            available.map((m) => (
              <button type="button" key={m.id} className={m.id === status.model ? "sel" : undefined} onClick={() => choose(m)}>
                {distinctions.has(m.id) ? (
                  <span className="grow picker-name">
                    <span className="ellipsis">{m.name}</span>
                    <span className="muted small ltr ellipsis">{distinctions.get(m.id)}</span>
                  </span>
                ) : (
                  <span className="grow ellipsis">{m.name}</span>
                )}
                <span className="muted small ltr">{m.sizeLabel}</span>
                {m.id === status.model && status.state === "ready" ? <Check size={15} /> : null}
              </button>
            ))
          )}
        </div>
      ) : null}
    </div>
  );
});
