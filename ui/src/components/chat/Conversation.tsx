import { useLayoutEffect, useRef } from "react";
import { contextUsed, modelDisplayName } from "../../chat/listing";
import { scriptDirection } from "../../format";
import { errorText } from "../../i18n";
import { useI18n } from "../../i18n/context";
import type { Go } from "../../pages/types";
import { activeRequestStore, currentChatStore, engineStatusStore, installedStore, settingsStore } from "../../state/stores";
import { ChatWelcome } from "./ChatWelcome";
import { Composer } from "./Composer";
import { MessageView } from "./MessageView";
import { ModelPicker } from "./ModelPicker";
import { SystemPromptButton } from "./SystemPromptButton";

// Within this distance of the end, the list follows new text.
const BOTTOM_SLACK_PX = 60;

export function Conversation({ go }: { go: Go }) {
  const { d } = useI18n();
  const chat = currentChatStore.use();
  const active = activeRequestStore.use();
  const status = engineStatusStore.use();
  const installed = installedStore.use();
  const settings = settingsStore.use();
  const list = useRef<HTMLDivElement>(null);
  const keepToBottom = useRef(true);
  const shownChat = useRef<string | null>(null);

  const messages = chat?.messages ?? [];
  useLayoutEffect(() => {
    const id = chat?.id ?? null;
    if (id !== shownChat.current) {
      shownChat.current = id;
      keepToBottom.current = true;
    }
    const el = list.current;
    if (el && keepToBottom.current) el.scrollTop = el.scrollHeight;
  }, [chat?.id, messages]);

  const onScroll = () => {
    const el = list.current;
    if (el) keepToBottom.current = el.scrollHeight - el.scrollTop - el.clientHeight <= BOTTOM_SLACK_PX;
  };

  const ready = status.state === "ready";
  const thinking = settings?.thinking ?? false;
  const streamedHere = !!chat && active?.chatId === chat.id;
  let lastAnswer = -1;
  for (let i = messages.length - 1; i >= 0; i--) {
    if (messages[i].role === "assistant") {
      lastAnswer = i;
      break;
    }
  }
  const comparing = messages.some((m) => (m.alts?.length ?? 0) > 0);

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
            <strong>{d.engine.error}</strong>
            <div>{d.engine.failHint}</div>
            {status.error ? <div className="log ltr">{errorText(d, status.error)}</div> : null}
          </div>
        </div>
      ) : null}
      <div className="messages" ref={list} onScroll={onScroll}>
        {messages.length > 0 ? (
          <div className={comparing ? "msg-col wide" : "msg-col"}>
            {messages.map((m, i) => (
              <MessageView
                key={m.id}
                message={m}
                live={streamedHere && active?.msgId === m.id}
                mayAskAgain={!active && i === lastAnswer && ready}
                mayEdit={!active && ready}
                thinking={thinking}
              />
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
