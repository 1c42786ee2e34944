import { Fragment, useEffect, useMemo } from "react";
import { memoryStart } from "../../chat/context";
import { contextUsed, modelDisplayName } from "../../chat/listing";
import { isPartial } from "../../chat/wholeChat";
import { scriptDirection } from "../../format";
import { loadMarkdownRendererWhenIdle } from "../../render/MarkdownView";
import { useI18n } from "../../i18n/context";
import type { Go } from "../../navigation";
import {
  activeRequestStore,
  answerReasonsStore,
  currentChatStore,
  engineStatusStore,
  installedStore,
  openingChatStore,
  settingsStore,
} from "../../state/stores";
import { EngineFailure, engineFailureTitle } from "../EngineFailure";
import { chatColumnRef, Notices } from "../Toasts";
import { ChatWelcome } from "./ChatWelcome";
import { MemoryDivider } from "./MemoryDivider";
import { Composer } from "./Composer";
import { MessageView } from "./MessageView";
import { ModelPicker } from "./ModelPicker";
import { SystemPromptButton } from "./SystemPromptButton";
import { useMessageSlice } from "./useMessageSlice";

export function Conversation({ go }: { go: Go }) {
  const { d } = useI18n();
  const chat = currentChatStore.use();
  const active = activeRequestStore.use();
  const opening = openingChatStore.use();
  const status = engineStatusStore.use();
  const installed = installedStore.use();
  const settings = settingsStore.use();
  const messages = chat?.messages ?? [];
  const reason = answerReasonsStore.select((all) => (chat ? all[chat.id] : undefined));
  const streamedHere = !!chat && active?.chatId === chat.id;
  const { first, end, list, column, earlier, later, onScroll } = useMessageSlice(chat, streamedHere);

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
  const memoryFrom = useMemo(() => memoryStart(messages, chat?.earlier), [messages, chat?.earlier]);
  // The answers of the chats opened here are drawn as Markdown.
  useEffect(loadMarkdownRendererWhenIdle, []);

  return (
    <section className="conversation" ref={chatColumnRef}>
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
      <Notices />
      {status.state === "error" ? (
        <div className="banner error">
          <div className="grow">
            <strong>{engineFailureTitle(d, status.error)}</strong>
            <EngineFailure error={status.error} model={status.model} />
          </div>
        </div>
      ) : null}
      <div className={messages.length > 0 ? "messages" : "messages greeting"} ref={list} onScroll={onScroll}>
        {messages.length > 0 ? (
          <div className={`msg-col${comparing ? " wide" : ""}${streamedHere ? " live" : ""}`} ref={column}>
            {first > 0 || isPartial(chat) ? <div className="msg-more" ref={earlier} key={`earlier-${first + (chat?.earlier ?? 0)}`} /> : null}
            {messages.slice(first, end).map((m, i) => (
              <Fragment key={m.id}>
                {m.id === memoryFrom ? <MemoryDivider /> : null}
                <MessageView
                  message={m}
                  live={streamedHere && active?.msgId === m.id}
                  mayAskAgain={!active && first + i === lastAnswer && ready}
                  mayEdit={!active && ready}
                  thinking={thinking}
                  reason={reason?.msgId === m.id ? reason.cause : undefined}
                />
              </Fragment>
            ))}
            {end < messages.length ? <div className="msg-more" ref={later} key={`later-${end}`} /> : null}
          </div>
        ) : (
          <ChatWelcome go={go} />
        )}
      </div>
      <Composer
        chatId={opening ?? chat?.id ?? null}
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
