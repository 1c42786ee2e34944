// Translate: text or a document through the loaded model, with the history below.
import { ArrowLeftRight, Check, Copy, Eraser, FileText, LoaderCircle, Square } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { api } from "../api";
import { charCount, firstChars } from "../chat/rules";
import { Select } from "../components/controls";
import { TranslateIcon } from "../components/TranslateIcon";
import { fieldDirection, formatNumber, interpolate } from "../format";
import { tooLong, tooLongSentence } from "../i18n";
import { useI18n } from "../i18n/context";
import { languageName } from "../i18n/languageNames";
import { readDocument } from "../render/documents";
import { COPIED_MS } from "../render/useCopied";
import { showError, showToast } from "../state/actions";
import { activeRequestStore, catalogStore, engineStatusStore, installedStore } from "../state/stores";
import { TranslateHistory } from "./translate/TranslateHistory";
import {
  currentRefusal,
  editTranslation,
  effectiveTarget,
  isRtlLanguage,
  listenTranslateStream,
  loadHistoryOnce,
  MAX_TRANSLATE_CHARS,
  startTranslation,
  stopTranslation,
  suggestedModel,
  swapLanguages,
  translateLanguages,
  translateStore,
} from "./translate/state";
import type { PageProps } from "./types";

const FILE_TYPES = ".pdf,.docx,.txt,.md,.srt,.csv,.html,text/*";

export default function TranslatePage({ go }: PageProps) {
  const { d, lang, rtl } = useI18n();
  const state = translateStore.use();
  const engine = engineStatusStore.use();
  const chatActive = activeRequestStore.use() !== null;
  // Read so that the suggestion follows the stores.
  installedStore.use();
  catalogStore.use();
  const [reading, setReading] = useState(false);
  const [copied, setCopied] = useState(false);
  const fileInput = useRef<HTMLInputElement>(null);

  useEffect(() => {
    listenTranslateStream();
    loadHistoryOnce();
  }, []);

  const running = state.req !== null;
  const ready = engine.state === "ready";
  const target = effectiveTarget(state.to, lang);
  const suggestion = suggestedModel();
  const name = (code: string) => (code === "auto" ? d.translate.auto : languageName(code, lang));
  const languageOptions = translateLanguages.map((code) => ({ value: code as string, label: name(code) }));
  const set = editTranslation;
  const translate = () => startTranslation(d, lang);

  const readFile = async (file: File) => {
    setReading(true);
    try {
      const doc = await readDocument(file, lang);
      if (doc.truncated || charCount(doc.text) > MAX_TRANSLATE_CHARS) showToast(d.translate.fileCut, "info");
      set({ text: firstChars(doc.text, MAX_TRANSLATE_CHARS), out: "" });
    } catch (e) {
      showError(d, e);
    } finally {
      setReading(false);
    }
  };

  const copy = () => {
    navigator.clipboard.writeText(state.out).then(
      () => {
        setCopied(true);
        setTimeout(() => setCopied(false), COPIED_MS);
      },
      (e) => showError(d, e),
    );
  };

  const sourceDir = fieldDirection(state.text, rtl, state.from === "auto" ? undefined : isRtlLanguage(state.from) ? "rtl" : "ltr");
  // The model may answer in another script than the target's: the output reads in the direction of its letters.
  const outDir = fieldDirection(state.out, isRtlLanguage(target));
  const refused = currentRefusal(state, engine);
  const refusal = refused ? tooLong(refused.error) : null;
  // Without a translation the pane speaks the interface's language: why there is none, or where it will appear.
  const emptyText = refusal ? tooLongSentence(d, refusal, "text") : running ? null : d.translate.result;

  return (
    <div className="page translate-page">
      <div className="page-head">
        <h1>{d.translate.title}</h1>
        <p>{d.translate.subtitle}</p>
      </div>
      {!ready ? (
        <div className="card warn-card row wrap gap8">
          <span className="grow">{d.translate.needModel}</span>
          <button type="button" className="btn primary sm" onClick={() => go("models")}>
            {d.models.title}
          </button>
        </div>
      ) : null}
      {suggestion ? (
        <div className="card tip-card row wrap gap8">
          <TranslateIcon size={20} />
          <span className="grow">{interpolate(d.translate.better, { model: suggestion.name })}</span>
          <button
            type="button"
            className="btn primary sm"
            disabled={running || chatActive}
            onClick={() => api.load(suggestion.id).catch((e) => showError(d, e))}
          >
            {d.translate.switch}
          </button>
        </div>
      ) : null}
      <div className="translate-bar">
        <Select<string>
          value={state.from}
          width={210}
          options={[{ value: "auto", label: d.translate.auto }, ...languageOptions]}
          onChange={(from) => set({ from })}
        />
        <button
          type="button"
          className="icon-btn"
          title={d.translate.swap}
          aria-label={d.translate.swap}
          disabled={state.from === "auto" || running}
          onClick={() => swapLanguages(lang)}
        >
          <ArrowLeftRight size={17} />
        </button>
        <Select<string> value={target} width={210} options={languageOptions} onChange={(to) => set({ to })} />
      </div>
      <div className="translate-grid">
        <div>
          <textarea
            className="translate-pane"
            dir={sourceDir}
            value={state.text}
            placeholder={d.translate.placeholder}
            onChange={(e) => set({ text: e.target.value })}
            onKeyDown={(e) => {
              if (e.key === "Enter" && e.ctrlKey && !e.nativeEvent.isComposing) {
                e.preventDefault();
                translate();
              }
            }}
          />
          <div className="translate-foot">
            <input
              ref={fileInput}
              type="file"
              hidden
              accept={FILE_TYPES}
              onChange={(e) => {
                const file = e.target.files?.[0];
                // Emptied so that the same file can be chosen again.
                e.target.value = "";
                if (file) readFile(file);
              }}
            />
            <button
              type="button"
              className="icon-btn"
              title={d.translate.file}
              aria-label={d.translate.file}
              disabled={reading || running}
              onClick={() => fileInput.current?.click()}
            >
              {reading ? <LoaderCircle size={17} className="spin" /> : <FileText size={17} />}
            </button>
            <button
              type="button"
              className="icon-btn"
              title={d.chat.clear}
              aria-label={d.chat.clear}
              disabled={running || (state.text === "" && state.out === "")}
              onClick={() => set({ text: "", out: "" })}
            >
              <Eraser size={17} />
            </button>
            <span className="muted small">{interpolate(d.common.chars, { n: formatNumber(charCount(state.text), lang) })}</span>
            <span className="grow" />
            {running ? (
              <button type="button" className="btn ghost sm" onClick={() => stopTranslation().catch((e) => showError(d, e))}>
                <Square size={14} fill="currentColor" />
                {d.chat.stop}
              </button>
            ) : (
              <button
                type="button"
                className="btn primary sm"
                disabled={!ready || chatActive || state.text.trim() === ""}
                onClick={translate}
              >
                <TranslateIcon size={16} />
                {d.translate.go}
              </button>
            )}
          </div>
        </div>
        <div>
          {state.out !== "" ? (
            <div className="translate-out" dir={outDir}>
              {state.out}
            </div>
          ) : (
            <div className={refusal ? "translate-out refused" : "translate-out muted"} role={refusal ? "alert" : undefined}>
              {emptyText}
            </div>
          )}
          <div className="translate-foot">
            {running ? (
              <span className="grow">
                <LoaderCircle size={16} className="spin" />
              </span>
            ) : (
              <span className="grow translate-cut">{state.cut ? d.translate.cut : null}</span>
            )}
            <button type="button" className="btn text sm" disabled={state.out === ""} onClick={copy}>
              {copied ? <Check size={15} /> : <Copy size={15} />}
              {copied ? d.common.copied : d.common.copy}
            </button>
          </div>
        </div>
      </div>
      <TranslateHistory names={name} />
    </div>
  );
}
