// The chat page drawn in English, from the modules of the harness in use (imported after it reset them).
import { render } from "@testing-library/react";
import { vi } from "vitest";
import type { Go } from "../src/navigation";

export async function renderChatPage(go: Go = vi.fn()) {
  const { default: ChatPage } = await import("../src/pages/ChatPage");
  const { LanguageProvider } = await import("../src/i18n/context");
  return render(
    <LanguageProvider lang="en">
      <ChatPage go={go} />
    </LanguageProvider>,
  );
}
