import type { PageProps } from "./types";

export default function ChatPage(_props: PageProps) {
  return <div className="chat-page" />;
}
