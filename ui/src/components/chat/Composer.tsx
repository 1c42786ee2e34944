import { ArrowUp, Brain, FileText, ImagePlus, LoaderCircle, Paperclip, Square, X } from "lucide-react";
import { memo, useEffect, useRef, useState, type DragEvent, type RefObject } from "react";
import { changeDraft, draftKey, draftOf, dropDraft, laterChanges, useDraft } from "../../chat/drafts";
import { sendsMessage, thinkingOffered } from "../../chat/listing";
import { charCount } from "../../chat/rules";
import { sendMessage, stopAnswer } from "../../chat/operations";
import { fieldDirection, formatContext, formatCount, formatNumber, interpolate } from "../../format";
import { useI18n } from "../../i18n/context";
import { ErrorMessage } from "../ErrorMessage";
import { publishBox } from "../Toasts";
import { readDocument } from "../../render/documents";
import { scaleImage, shownCopy } from "../../render/images";
import { MAX_DOCUMENTS, MAX_IMAGES } from "../../render/limits";
import { showError, showToast } from "../../state/actions";
import { catalogStore, engineInfoStore, engineStatusStore, installedStore, settingsStore } from "../../state/stores";

export const DOCUMENT_TYPES =
  ".pdf,.docx,.txt,.md,.csv,.json,.xml,.html,.log,.srt,.py,.js,.ts,.tsx,.rs,.c,.cpp,.h,.java,.cs,.go,.php,.sql,.yaml,.yml,.ini,.toml,text/*";
const TEXT_MAX_HEIGHT = 220;
const CONTEXT_WARN = 0.8;

export interface ComposerProps {
  /** The open chat, null before the first message. */
  chatId: string | null;
  /** The context tokens the open chat has used (`contextUsed`). */
  used: number;
  /** This chat's answer is being streamed. */
  busy: boolean;
  /** Some answer is being streamed. */
  anyBusy: boolean;
  ready: boolean;
  vision: boolean;
  modelName: string;
}

/**
 * Tells the page (as --composer-top on the root) how far above the window's bottom the composer begins, so that
 * passing toasts stand over it rather than on the text being written; nothing while it is hidden or gone.
 */
function usePublishedTop(wrap: RefObject<HTMLDivElement | null>): void {
  useEffect(() => {
    const el = wrap.current;
    if (el === null) return;
    return publishBox(el, "--composer-top", (box) =>
      box.height === 0 ? null : `${Math.max(0, Math.round(window.innerHeight - box.top))}px`,
    );
  }, [wrap]);
}

function ContextMeter({ used }: { used: number }) {
  const { d, lang } = useI18n();
  const status = engineStatusStore.use();
  if (!(status.ctx > 0 && used > 0)) return null;
  const share = used / status.ctx;
  const warn = share >= CONTEXT_WARN;
  const values = { used: formatContext(used, lang), total: formatContext(status.ctx, lang) };
  // The pill is short; the sentence writes the numbers whole, as the refusal beside it does.
  const whole = { used: formatNumber(used, lang), total: formatNumber(status.ctx, lang) };
  return (
    <div
      className={warn ? "ctx-meter ltr warn" : "ctx-meter ltr"}
      title={interpolate(warn ? d.chat.contextFull : d.chat.context, whole)}
    >
      <div className="bar">
        <div style={{ width: `${Math.min(1, share) * 100}%` }} />
      </div>
      <span dir="auto">
        {values.used} / {values.total}
      </span>
    </div>
  );
}

/** One row at first, growing with the text up to TEXT_MAX_HEIGHT, scrolling beyond. */
function fitTextArea(el: HTMLTextAreaElement): void {
  el.style.height = "auto";
  el.style.height = `${Math.min(el.scrollHeight, TEXT_MAX_HEIGHT)}px`;
}

function hasFiles(e: DragEvent): boolean {
  return Array.from(e.dataTransfer?.types ?? []).includes("Files");
}

/** Takes plain values only, so that a streamed answer does not draw it again. */
export const Composer = memo(function Composer({ chatId, used, busy, anyBusy, ready, vision, modelName }: ComposerProps) {
  const { d, lang, rtl } = useI18n();
  const status = engineStatusStore.use();
  const installed = installedStore.use();
  const catalog = catalogStore.use();
  const settings = settingsStore.use();
  const engine = engineInfoStore.use();
  // What is typed and attached belongs to the open chat, never to the one opened next.
  const key = draftKey(chatId);
  const shown = useDraft(key);
  const { text, images, docs } = shown;
  const [thinking, setThinking] = useState(() => settingsStore.get()?.thinking ?? false);
  const [dragging, setDragging] = useState(false);
  const area = useRef<HTMLTextAreaElement>(null);
  const wrap = useRef<HTMLDivElement>(null);
  usePublishedTop(wrap);
  const imagePicker = useRef<HTMLInputElement>(null);
  const documentPicker = useRef<HTMLInputElement>(null);

  const reading = shown.reading > 0;
  const offered = thinkingOffered(status.model, installed, catalog);
  const canSend = ready && !anyBusy && !reading && (text.trim() !== "" || images.length > 0 || docs.length > 0);

  useEffect(() => {
    if (ready) area.current?.focus();
  }, [ready, chatId]);

  useEffect(() => {
    if (area.current) fitTextArea(area.current);
  }, [text]);

  // The height also depends on the width the text wraps in: the page is first laid out while the
  // window is still hidden (no width at all), and the window can be resized later.
  useEffect(() => {
    const el = area.current;
    if (!el || typeof ResizeObserver !== "function") return;
    let width = el.clientWidth;
    const observer = new ResizeObserver(() => {
      if (el.clientWidth === width) return;
      width = el.clientWidth;
      fitTextArea(el);
    });
    observer.observe(el);
    return () => observer.disconnect();
  }, []);

  // Files are read into the draft of the chat they were added in, also when another chat is open by then.
  // Until the last one is in, the draft cannot be sent: a file that arrived after the send would be lost.
  const addFiles = async (files: File[]) => {
    const change = laterChanges(key);
    const pictures = vision ? files.filter((f) => f.type.startsWith("image/")) : [];
    const documents = files.filter((f) => !f.type.startsWith("image/"));
    if (pictures.length === 0 && documents.length === 0) return;
    change((draft) => ({ reading: draft.reading + 1 }));
    try {
      // One at a time, and only while the draft has room: each decoded picture is a whole bitmap in memory.
      // Pictures that cannot be decoded are left out without a message; those without room are counted.
      let leftOut = 0;
      for (const [i, file] of pictures.entries()) {
        if (draftOf(key).images.length >= MAX_IMAGES) {
          leftOut = pictures.length - i;
          break;
        }
        const url = await scaleImage(file).catch(() => null);
        if (url === null) continue;
        if (draftOf(key).images.length >= MAX_IMAGES) {
          leftOut = pictures.length - i;
          break;
        }
        change((draft) => ({ images: [...draft.images, url] }));
      }
      if (leftOut > 0) {
        showToast(interpolate(d.chat.picturesLeftOut, { n: formatCount(leftOut, lang), max: formatCount(MAX_IMAGES, lang) }), "info");
      }
      for (const file of documents) {
        if (draftOf(key).docs.length >= MAX_DOCUMENTS) break;
        try {
          const doc = await readDocument(file, lang);
          if (draftOf(key).docs.length >= MAX_DOCUMENTS) break;
          change((draft) => ({ docs: [...draft.docs, { name: doc.name, text: doc.text }] }));
          if (doc.truncated) showToast(interpolate(d.chat.fileTruncated, { name: doc.name }), "info");
        } catch (e) {
          showError(d, e, file.name);
        }
      }
    } finally {
      change((draft) => ({ reading: draft.reading - 1 }));
    }
  };

  const send = () => {
    if (!canSend) return;
    dropDraft(key);
    sendMessage(text.trim(), images, offered ? thinking : false, docs, chatId).catch(() => {});
  };

  let placeholder = d.chat.placeholderNoModel;
  if (ready) placeholder = interpolate(d.chat.placeholder, { model: modelName });
  // No model can be loaded before the engine is there.
  else if (!engine?.active) placeholder = d.errors.E_ENGINE_MISSING;

  const composerClass = `composer${dragging ? " drag" : ""}${ready ? "" : " disabled"}`;

  return (
    <div className="composer-wrap" ref={wrap}>
      {shown.failure !== undefined ? (
        <div className="composer-failure" role="alert">
          <strong>{d.chat.notSent}</strong>
          <ErrorMessage error={shown.failure} small />
        </div>
      ) : null}
      <div
        className={composerClass}
        onDragOver={(e) => {
          if (!hasFiles(e)) return;
          e.preventDefault();
          setDragging(true);
        }}
        onDragLeave={(e) => {
          if (!e.currentTarget.contains(e.relatedTarget as Node | null)) setDragging(false);
        }}
        onDrop={(e) => {
          e.preventDefault();
          setDragging(false);
          addFiles(Array.from(e.dataTransfer.files)).catch(() => {});
        }}
      >
        {docs.length > 0 || reading ? (
          <div className="thumbs">
            {docs.map((doc, i) => (
              <div key={i} className="file-chip">
                <FileText size={14} />
                <span className="ellipsis" dir="auto" title={doc.name}>
                  {doc.name}
                </span>
                <span className="muted small nowrap">{interpolate(d.common.chars, { n: formatCount(charCount(doc.text), lang) })}</span>
                <button
                  type="button"
                  className="icon-btn sm"
                  title={d.common.delete}
                  onClick={() => changeDraft(key, (draft) => ({ docs: draft.docs.filter((_, j) => j !== i) }))}
                >
                  <X size={13} />
                </button>
              </div>
            ))}
            {reading ? <LoaderCircle size={16} className="spin" /> : null}
          </div>
        ) : null}
        {images.length > 0 ? (
          <div className="thumbs">
            {images.map((src, i) => (
              <div key={i} className="thumb">
                <img src={shownCopy(src)} alt="" />
                <button
                  type="button"
                  className="icon-btn sm"
                  title={d.common.delete}
                  onClick={() => changeDraft(key, (draft) => ({ images: draft.images.filter((_, j) => j !== i) }))}
                >
                  <X size={13} />
                </button>
              </div>
            ))}
          </div>
        ) : null}
        <textarea
          ref={area}
          rows={1}
          dir={fieldDirection(text, rtl)}
          disabled={!ready}
          placeholder={placeholder}
          value={text}
          onChange={(e) => {
            const typed = e.target.value;
            changeDraft(key, () => ({ text: typed }));
          }}
          onKeyDown={(e) => {
            const press = {
              key: e.key,
              shiftKey: e.shiftKey,
              ctrlKey: e.ctrlKey,
              isComposing: e.nativeEvent.isComposing,
              keyCode: e.nativeEvent.keyCode,
            };
            if (!sendsMessage(press, settings?.sendOnEnter ?? true)) return;
            e.preventDefault();
            send();
          }}
          onPaste={(e) => {
            const files = Array.from(e.clipboardData?.files ?? []);
            if (files.length === 0) return;
            e.preventDefault();
            addFiles(files).catch(() => {});
          }}
        />
        <div className="composer-bar">
          <button
            type="button"
            className="icon-btn sm"
            disabled={!vision || !ready}
            title={vision ? d.chat.attach : d.chat.attachDisabled}
            onClick={() => imagePicker.current?.click()}
          >
            <ImagePlus size={18} />
          </button>
          <input
            ref={imagePicker}
            type="file"
            accept="image/*"
            multiple
            hidden
            onChange={(e) => {
              const files = Array.from(e.target.files ?? []);
              e.target.value = "";
              addFiles(files).catch(() => {});
            }}
          />
          <button
            type="button"
            className="icon-btn sm"
            disabled={!ready}
            title={d.chat.attachFile}
            onClick={() => documentPicker.current?.click()}
          >
            <Paperclip size={18} />
          </button>
          <input
            ref={documentPicker}
            type="file"
            accept={DOCUMENT_TYPES}
            multiple
            hidden
            onChange={(e) => {
              const files = Array.from(e.target.files ?? []);
              e.target.value = "";
              addFiles(files).catch(() => {});
            }}
          />
          {offered ? (
            <button
              type="button"
              className={thinking ? "chip-btn on" : "chip-btn"}
              disabled={!ready}
              title={d.chat.thinkingHint}
              onClick={() => setThinking(!thinking)}
            >
              <Brain size={14} />
              {d.chat.thinking}
            </button>
          ) : null}
          <span className="grow" />
          <ContextMeter used={used} />
          {busy ? (
            <button type="button" className="send stop" title={d.chat.stop} onClick={() => stopAnswer().catch((e) => showError(d, e))}>
              <Square size={14} fill="currentColor" />
            </button>
          ) : (
            <button type="button" className="send" title={d.chat.send} disabled={!canSend} onClick={send}>
              <ArrowUp size={18} />
            </button>
          )}
        </div>
        {dragging ? <div className="drop-hint">{d.chat.dropFiles}</div> : null}
      </div>
    </div>
  );
});
