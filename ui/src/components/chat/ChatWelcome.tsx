import { LoaderCircle } from "lucide-react";
import { modelDisplayName } from "../../chat/listing";
import { sendMessage } from "../../chat/operations";
import { interpolate } from "../../format";
import { useI18n } from "../../i18n/context";
import type { Go } from "../../navigation";
import { engineInfoStore, engineStatusStore, installedStore, settingsStore } from "../../state/stores";
import { logoImage } from "../logo";

/** The empty conversation: a greeting and the next step towards a first answer. */
export function ChatWelcome({ go }: { go: Go }) {
  const { d } = useI18n();
  const info = engineInfoStore.use();
  const installed = installedStore.use();
  const status = engineStatusStore.use();
  const settings = settingsStore.use();

  let next;
  if (!info?.active) {
    // The engine is installed in Settings; the button names what it installs.
    next = (
      <button type="button" className="btn primary" onClick={() => go("settings")}>
        {d.chat.installEngine}
      </button>
    );
  } else if (installed.length === 0) {
    next = (
      <button type="button" className="btn primary" onClick={() => go("store")}>
        {d.chat.getModels}
      </button>
    );
  } else if (status.state === "ready") {
    next = (
      <div className="suggestions">
        {d.chat.suggestions.map((text) => (
          <button
            type="button"
            key={text}
            dir="auto"
            onClick={() => {
              sendMessage(text, [], settings?.thinking ?? false, []).catch(() => {});
            }}
          >
            {text}
          </button>
        ))}
      </div>
    );
  } else if (status.state === "loading") {
    next = (
      <div className="row gap8 muted">
        <LoaderCircle size={16} className="spin" />
        {interpolate(d.engine.loading, { model: modelDisplayName(status.model, installed) })}
      </div>
    );
  } else {
    next = <div className="muted">{d.chat.loadFirst}</div>;
  }

  return (
    <div className="hello">
      <img src={logoImage} alt="" />
      <h2>{d.chat.hello}</h2>
      <p className="muted">{d.chat.offline}</p>
      {next}
    </div>
  );
}
