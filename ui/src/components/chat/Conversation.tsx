import { Fragment, useLayoutEffect, useMemo, useRef } from "react";
import { memoryStart } from "../../chat/context";
import { contextUsed, modelDisplayName } from "../../chat/listing";
import { scriptDirection } from "../../format";
import { useI18n } from "../../i18n/context";
import type { Go } from "../../navigation";
import {
  activeRequestStore,
  currentChatStore,
  engineStatusStore,
  installedStore,
  settingsStore,
  unsavedAnswersStore,
} from "../../state/stores";
import { EngineFailure, engineFailureTitle } from "../EngineFailure";
import { ChatWelcome } from "./ChatWelcome";
import { MemoryDivider } from "./MemoryDivider";
import { Composer } from "./Composer";
import { MessageView } from "./MessageView";
import { ModelPicker } from "./ModelPicker";
import { SystemPromptButton } from "./SystemPromptButton";

// Within this distance of the end, the list follows new text.
const BOTTOM_SLACK_PX = 60;
// While an answer streams in, the list's content grows by this share of the list's height at a time.
const GROWTH_STEP_SHARE = 1 / 3;

/**
 * Keeps the list's content height in steps while an answer streams, so that a new line neither moves the
 * scroll bar nor scrolls the list. WebKit drawing without compositing repaints the span from the changed
 * text to the moved scroll bar, and a scroll repaints the whole list: a step costs that once, not each line.
 */
function holdContentHeight(list: HTMLElement, column: HTMLElement | null, streaming: boolean): void {
  if (!column) return;
  const last = column.lastElementChild;
  if (!streaming || !last) {
    column.style.minHeight = "";
    return;
  }
  const content =
    last.getBoundingClientRect().bottom -
    column.getBoundingClientRect().top +
    parseFloat(getComputedStyle(column).paddingBottom);
  const held = parseFloat(column.style.minHeight) || 0;
  if (content <= held) return;
  const view = list.clientHeight;
  const step = Math.max(1, Math.round(view * GROWTH_STEP_SHARE));
  column.style.minHeight = content <= view ? "" : `${view + Math.ceil((content - view) / step) * step}px`;
}

export function Conversation({ go }: { go: Go }) {
  const { d } = useI18n();
  const chat = currentChatStore.use();
  const active = activeRequestStore.use();
  const status = engineStatusStore.use();
  const installed = installedStore.use();
  const settings = settingsStore.use();
  const list = useRef<HTMLDivElement>(null);
  const column = useRef<HTMLDivElement>(null);
  const keepToBottom = useRef(true);
  const shownChat = useRef<string | null>(null);

  const messages = chat?.messages ?? [];
  const streamedHere = !!chat && active?.chatId === chat.id;
  const unsaved = unsavedAnswersStore.use()[chat?.id ?? ""];
  // A note of an answer not saved, shown under it, is followed like new text.
  useLayoutEffect(() => {
    const id = chat?.id ?? null;
    if (id !== shownChat.current) {
      shownChat.current = id;
      keepToBottom.current = true;
    }
    const el = list.current;
    if (!el) return;
    holdContentHeight(el, column.current, streamedHere);
    if (keepToBottom.current) el.scrollTop = el.scrollHeight;
  }, [chat?.id, messages, streamedHere, unsaved]);

  const onScroll = () => {
    const el = list.current;
    if (el) keepToBottom.current = el.scrollHeight - el.scrollTop - el.clientHeight <= BOTTOM_SLACK_PX;
  };

  const ready = status.state === "ready";
  const thinking = settings?.thinking ?? false;
  let lastAnswer = -1;
  for (let i = messages.length - 1; i >= 0; i--) {
    if (messages[i].role === "assistant") {
      lastAnswer = i;
      break;
    }
  }
  const comparing = messages.some((m) => (m.alts?.length ?? 0) > 0);
  const memoryFrom = useMemo(() => memoryStart(messages), [messages]);

  return (
    <section className="conversation">
      <div className="conv-head">
        <ModelPicker go={go} />
        {chat ? (
          <div className="conv-title" dir={scriptDirection(chat.title)}>
            {chat.title}
          </div>
        ) : null}
        <span className="grow" />
        <SystemPromptButton />
      </div>
      {status.state === "error" ? (
        <div className="banner error">
          <div className="grow">
            <strong>{engineFailureTitle(d, status.error)}</strong>
            <EngineFailure error={status.error} model={status.model} />
          </div>
        </div>
      ) : null}
      <div className="messages" ref={list} onScroll={onScroll}>
        {messages.length > 0 ? (
          <div className={`msg-col${comparing ? " wide" : ""}${streamedHere ? " live" : ""}`} ref={column}>
            {messages.map((m, i) => (
              <Fragment key={m.id}>
                {m.id === memoryFrom ? <MemoryDivider /> : null}
                <MessageView
                  message={m}
                  live={streamedHere && active?.msgId === m.id}
                  mayAskAgain={!active && i === lastAnswer && ready}
                  mayEdit={!active && ready}
                  thinking={thinking}
                  unsaved={unsaved?.msgId === m.id ? unsaved.error : undefined}
                />
              </Fragment>
            ))}
          </div>
        ) : (
          <ChatWelcome go={go} />
        )}
      </div>
      <Composer
        chatId={chat?.id ?? null}
        used={contextUsed(chat)}
        busy={streamedHere}
        anyBusy={!!active}
        ready={ready}
        vision={status.vision}
        modelName={modelDisplayName(status.model, installed)}
      />
    </section>
  );
}
