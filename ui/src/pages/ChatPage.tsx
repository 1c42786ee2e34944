import { ChatList } from "../components/chat/ChatList";
import { Conversation } from "../components/chat/Conversation";
import type { PageProps } from "./types";

/** The chat list beside the conversation. */
export default function ChatPage({ go }: PageProps) {
  return (
    <div className="chat-page">
      <ChatList />
      <Conversation go={go} />
    </div>
  );
}
