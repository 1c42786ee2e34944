import { Brain, Check, ChevronDown, Columns2, Copy, FileText, Pencil, RefreshCw, StepForward } from "lucide-react";
import { memo, useCallback, useEffect, useRef, useState, type RefObject } from "react";
import { reasonText } from "../../chat/answerReason";
import { atTrainedContext } from "../../chat/context";
import { answerSpeed, modelDisplayName } from "../../chat/listing";
import { compareWith, continueAnswer, editAndResend, regenerateAnswer } from "../../chat/operations";
import { formatNumber, interpolate, textDirection } from "../../format";
import { ErrorMessage, SentenceWithDetail } from "../ErrorMessage";
import { useI18n } from "../../i18n/context";
import { MarkdownView } from "../../render/MarkdownView";
import { useCopied } from "../../render/useCopied";
import { showError } from "../../state/actions";
import { canLoad } from "../../state/memory";
import { engineStatusStore, installedStore, settingsStore, type ReasonCause } from "../../state/stores";
import type { Message } from "../../types";
import { logoImage } from "../logo";
import { NameText } from "../NameText";
import { MessagePicture } from "./MessagePicture";
import { useOutsidePress } from "./useOutsidePress";

export interface MessageViewProps {
  message: Message;
  /** This message is the one receiving the streamed text. */
  live: boolean;
  mayAskAgain: boolean;
  mayEdit: boolean;
  /** The `thinking` setting, used when asking again, editing and comparing. */
  thinking: boolean;
  /** Why the last request in this chat ended as it did, shown under this answer. */
  reason?: ReasonCause;
}

/** One message; while an answer streams, only the message that receives it renders again. */
/** Why an answer that filled the context ends there: Settings can give it more, or the model holds no more. */
function ContextFull({ model: id }: { model: string | null | undefined }) {
  const { d, lang } = useI18n();
  const model = installedStore.use().find((m) => m.id === id);
  const status = engineStatusStore.use();
  const chosen = settingsStore.use()?.ctx ?? 0;
  if (!model || !atTrainedContext(model, status, chosen)) return <>{d.chat.contextEndFull}</>;
  return <>{interpolate(d.chat.contextEndMax, { n: formatNumber(model.ctxTrain, lang) })}</>;
}

export const MessageView = memo(function MessageView(props: MessageViewProps) {
  return props.message.role === "user" ? <UserMessage {...props} /> : <AssistantMessage {...props} />;
});

/** The three dots shown while an answer is awaited. */
export function TypingDots() {
  return (
    <div className="typing">
      <span />
      <span />
      <span />
    </div>
  );
}

// An answer that has not begun after this long says its question is being read (counted, or taken in by the
// engine): a long question takes a while.
const READING_AFTER_MS = 1000;

/** The dots while an answer is awaited; after a while, with the words that the question is being read. */
function AwaitedAnswer() {
  const { d } = useI18n();
  const [slow, setSlow] = useState(false);
  useEffect(() => {
    const timer = setTimeout(() => setSlow(true), READING_AFTER_MS);
    return () => clearTimeout(timer);
  }, []);
  return (
    <div className="awaited">
      <TypingDots />
      {slow ? <span className="muted small">{d.chat.reading}</span> : null}
    </div>
  );
}

function editRows(text: string): number {
  return Math.min(10, Math.max(2, text.split("\n").length));
}

function UserMessage({ message, mayEdit, thinking }: MessageViewProps) {
  const { d } = useI18n();
  const [editing, setEditing] = useState<string | null>(null);
  const { copied, copy } = useCopied();
  const hasAttachments = (message.images?.length ?? 0) > 0 || (message.files?.length ?? 0) > 0;

  if (editing !== null) {
    const canSend = editing.trim() !== "" || hasAttachments;
    return (
      <div className="msg user">
        <div className="user-edit">
          <textarea
            className="input"
            dir="auto"
            autoFocus
            rows={editRows(editing)}
            value={editing}
            onChange={(e) => setEditing(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === "Escape") {
                e.stopPropagation();
                setEditing(null);
              }
            }}
          />
          <div className="row gap8 mt8">
            <span className="grow" />
            <button type="button" className="btn ghost sm" onClick={() => setEditing(null)}>
              {d.common.cancel}
            </button>
            <button
              type="button"
              className="btn primary sm"
              disabled={!canSend}
              onClick={() => {
                if (!canSend) return;
                setEditing(null);
                editAndResend(message.id, editing.trim(), thinking).catch(() => {});
              }}
            >
              {d.chat.editSend}
            </button>
          </div>
        </div>
      </div>
    );
  }

  return (
    <div className="msg user">
      {mayEdit || message.content !== "" ? (
        <div className="edit-msg">
          {mayEdit ? (
            <button type="button" className="icon-btn sm" title={d.chat.edit} onClick={() => setEditing(message.content)}>
              <Pencil size={14} />
            </button>
          ) : null}
          {message.content !== "" ? (
            <button
              type="button"
              className="icon-btn sm"
              title={copied ? d.common.copied : d.common.copy}
              onClick={() => copy(message.content)}
            >
              {copied ? <Check size={14} /> : <Copy size={14} />}
            </button>
          ) : null}
        </div>
      ) : null}
      <div className="user-bubble">
        {message.images?.map((src, i) => <MessagePicture key={i} src={src} />)}
        {message.files?.map((f, i) => (
          <div key={i} className="file-chip" title={f.name}>
            <FileText size={14} />
            <span className="ellipsis" dir="auto">
              {f.name}
            </span>
          </div>
        ))}
        {message.content !== "" ? (
          <div className="user-text" dir={textDirection(message.content)}>
            {message.content}
          </div>
        ) : null}
      </div>
    </div>
  );
}

function CompareMenu({ message, thinking }: { message: Message; thinking: boolean }) {
  const { d } = useI18n();
  const installed = installedStore.use();
  const [open, setOpen] = useState(false);
  const box = useRef<HTMLDivElement>(null);
  const close = useCallback(() => setOpen(false), []);
  useOutsidePress(open, box, close);
  const others = installed.filter((m) => canLoad(m) && m.id !== message.model);
  if (others.length === 0) return null;
  return (
    <div className="cmp-wrap" ref={box}>
      <button type="button" className="icon-btn sm" title={d.chat.compare} onClick={() => setOpen(!open)}>
        <Columns2 size={15} />
      </button>
      {open ? (
        <div className="menu cmp-menu" role="menu">
          <div className="cmp-title">{d.chat.compare}</div>
          {others.map((m) => (
            <button
              type="button"
              key={m.id}
              onClick={() => {
                setOpen(false);
                compareWith(m.id, thinking).catch((e) => showError(d, e));
              }}
            >
              <span className="grow ellipsis">
                <NameText name={m.name} />
              </span>
              <span className="muted small ltr">{m.sizeLabel}</span>
            </button>
          ))}
        </div>
      ) : null}
    </div>
  );
}

/**
 * The text to draw of an answer that streams: while the answer's end is scrolled out of view, the text it
 * had when the end was last in view, so that what nobody sees is not drawn again; all of it once the end
 * comes back into view or the answer ends.
 */
function useDrawnWhileInView(text: string, live: boolean, end: RefObject<HTMLDivElement | null>): string {
  const [inView, setInView] = useState(true);
  const drawn = useRef(text);
  useEffect(() => {
    const target = end.current;
    if (!live || !target || typeof IntersectionObserver !== "function") return;
    const observer = new IntersectionObserver((entries) => setInView(entries[entries.length - 1].isIntersecting), {
      rootMargin: "200px 0px",
    });
    observer.observe(target);
    return () => {
      observer.disconnect();
      setInView(true);
    };
  }, [live, end]);
  if (!live || inView) drawn.current = text;
  return drawn.current;
}

/** A reason that stands under its answer, in the look of a reason in Translate's output pane. */
function AnswerReasonView({ cause }: { cause: ReasonCause }) {
  const { d } = useI18n();
  const { sentence, detail } = reasonText(d, cause);
  return (
    <div role="alert">
      <SentenceWithDetail sentence={sentence} detail={detail} className="error-text answer-reason" />
    </div>
  );
}

function AssistantMessage({ message, live, mayAskAgain, thinking, reason }: MessageViewProps) {
  const { d, lang } = useI18n();
  const installed = installedStore.use();
  const [opened, setOpened] = useState(false);
  const { copied, copy } = useCopied();
  const end = useRef<HTMLDivElement>(null);
  const reasoning = message.reasoning ?? "";
  const content = useDrawnWhileInView(message.content, live, end);
  const stillThinking = live && reasoning !== "" && content === "";
  const panelOpen = opened || stillThinking;

  const answer =
    content !== "" ? <MarkdownView text={content} growing={live} /> : live && reasoning === "" ? <AwaitedAnswer /> : null;
  const alts = message.alts ?? [];
  const speed = answerSpeed(message.stats);

  return (
    <div className="msg assistant">
      <img className="avatar" src={logoImage} alt="" />
      <div className="assistant-body">
        {reasoning !== "" ? (
          <div className={panelOpen ? "thought open" : "thought"}>
            <button type="button" className="thought-head" onClick={() => setOpened(!panelOpen)}>
              <Brain size={15} />
              {stillThinking ? d.chat.thinkingNow : d.chat.thought}
              <ChevronDown size={15} />
            </button>
            {panelOpen ? (
              <div className="thought-body" dir="auto">
                {reasoning}
              </div>
            ) : null}
          </div>
        ) : null}
        {alts.length > 0 ? (
          <div className="compare" style={{ gridTemplateColumns: `repeat(${Math.min(alts.length + 1, 3)}, minmax(0, 1fr))` }}>
            {alts.map((alt, i) => (
              <div key={i} className="compare-col">
                <div className="compare-head">
                  <NameText name={modelDisplayName(alt.model, installed)} />
                </div>
                <MarkdownView text={alt.content} />
              </div>
            ))}
            <div className="compare-col current">
              <div className="compare-head">
                <NameText name={modelDisplayName(message.model ?? "", installed)} />
              </div>
              {answer}
            </div>
          </div>
        ) : (
          answer
        )}
        {message.error ? <ErrorMessage error={message.error} /> : null}
        {reason && !live ? <AnswerReasonView cause={reason} /> : null}
        {message.contextEnd && !live ? (
          <div className="info-warn context-end">{message.cut ? d.chat.contextEnd : <ContextFull model={message.model} />}</div>
        ) : null}
        {!live && (content !== "" || message.error || mayAskAgain) ? (
          <div className="msg-actions">
            {content !== "" ? (
              <button type="button" className="icon-btn sm" title={d.chat.copy} onClick={() => copy(content)}>
                {copied ? <Check size={15} /> : <Copy size={15} />}
              </button>
            ) : null}
            {mayAskAgain ? (
              <button
                type="button"
                className="icon-btn sm"
                title={d.chat.regenerate}
                onClick={() => regenerateAnswer(thinking).catch(() => {})}
              >
                <RefreshCw size={15} />
              </button>
            ) : null}
            {mayAskAgain && message.cut && content !== "" ? (
              <button
                type="button"
                className="chip-btn sm"
                onClick={() => continueAnswer().catch((e) => showError(d, e))}
              >
                <StepForward size={14} />
                {d.chat.continue}
              </button>
            ) : null}
            {mayAskAgain && content !== "" ? <CompareMenu message={message} thinking={thinking} /> : null}
            {speed ? (
              <span className="muted small" dir="auto">
                {interpolate(d.chat.tps, { n: formatNumber(speed.perSecond, lang, 1) })} · {interpolate(d.chat.tokens, { n: formatNumber(speed.tokens, lang) })}
              </span>
            ) : null}
          </div>
        ) : null}
        {live ? <div ref={end} /> : null}
      </div>
    </div>
  );
}
