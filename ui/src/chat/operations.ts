// The chat operations, by job: asking the model and taking a request back (asking.ts), streaming into the
// open chat (streamView.ts), opening a chat (opening.ts), its fields (fields.ts), deletes (deletes.ts), and
// the writes the window's close waits for (writes.ts). The native side writes every change of a stored chat.
export { autoTitle, compareWith, completeOnce, continueAnswer, editAndResend, ensureStreamListener, regenerateAnswer, sendMessage, stopAnswer, waitForModel } from "./asking";
export { removeAllChats, removeChat } from "./deletes";
export { patchChat, type ChatPatch } from "./fields";
export { openChat, startNewChat } from "./opening";
export { continuePrompt, titleFromText } from "./rules";
export { STREAM_DRAW_MAX_MS, STREAM_DRAW_MS, STREAM_DRAW_SHARE, streamingChatRecord } from "./streamView";
export { finishBeforeClose } from "./writes";
