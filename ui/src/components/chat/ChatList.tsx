import {
  ChevronDown,
  Ellipsis,
  FileDown,
  Folder,
  FolderInput,
  MessageSquarePlus,
  Pencil,
  Pin,
  Printer,
  Search,
  Trash,
} from "lucide-react";
import { useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { api } from "../../api";
import {
  chatGroups,
  exportFileName,
  folderNames,
  listRows,
  localMidnight,
  readClosedFolders,
  writeClosedFolders,
  type ChatGroup,
  type ListRow,
  type SearchAnswer,
} from "../../chat/listing";
import { openChat, patchChat, removeChat, startNewChat, type ChatPatch } from "../../chat/operations";
import { wholeOpenChat } from "../../chat/wholeChat";
import { fieldDirection, scriptDirection } from "../../format";
import type { Dict } from "../../i18n";
import { useI18n } from "../../i18n/context";
import { dialogs } from "../../ipc";
import { loadMarkdownRenderer } from "../../render/MarkdownView";
import { showError, showToast } from "../../state/actions";
import { chatsStore, currentChatStore, messageToShowStore } from "../../state/stores";
import type { ChatSummary } from "../../types";
import { ConfirmDialog, PromptDialog } from "../Modal";
import { FolderDialog } from "./FolderDialog";
import { readEveryPicture } from "./MessagePicture";
import { useDrawnRows } from "./useDrawnRows";
import { PREPARE_PRINT_EVENT } from "./useMessageSlice";

export const SEARCH_DELAY_MS = 200;
export const PRINT_DELAY_MS = 300;
// Shortcut hints, the same in every language.
const NEW_CHAT_KEYS = "Ctrl+N";
const SEARCH_KEYS = "Ctrl+K";
// Below this much room under its button, a chat's menu opens upwards.
const MENU_ROOM_PX = 275;

/** Exports a chat as Markdown to a file the user picks; a cancelled dialog does nothing. */
export async function exportChat(d: Dict, chat: ChatSummary): Promise<void> {
  try {
    const path = await dialogs.save({
      defaultPath: exportFileName(chat.title, d.chat.untitled),
      filters: [{ name: "Markdown", extensions: ["md"] }],
    });
    if (!path) return;
    await api.exportChat(chat.id, path, d.chat.you, d.chat.assistant);
    showToast(d.chat.exported, "ok");
  } catch (e) {
    showError(d, e);
  }
}

/**
 * Opens the chat and prints it, all of it: a long chat's older messages are waited for. When they cannot be
 * read, what is shown is printed and the user is told that it is only the newest messages.
 */
export function printChat(d: Dict, id: string): void {
  loadMarkdownRenderer().catch(() => {});
  void openChat(id)
    .then(wholeOpenChat)
    .catch(() => showToast(d.chat.printNewestOnly, "error"))
    .then(() => setTimeout(() => void printWhole(), PRINT_DELAY_MS));
}

/** Draws every message and waits for their pictures, which are otherwise read only near the view. */
async function printWhole(): Promise<void> {
  window.dispatchEvent(new Event(PREPARE_PRINT_EVENT));
  await readEveryPicture();
  printInLightPalette();
}

/** Prints the page in the light palette; the theme in use comes back after printing. */
function printInLightPalette(): void {
  const root = document.documentElement;
  const theme = root.getAttribute("data-theme");
  const restore = () => {
    window.removeEventListener("afterprint", restore);
    if (theme === null) root.removeAttribute("data-theme");
    else root.setAttribute("data-theme", theme);
  };
  window.addEventListener("afterprint", restore);
  root.setAttribute("data-theme", "light");
  window.print();
}

function groupHeading(group: ChatGroup, d: Dict): string | null {
  switch (group.kind) {
    case "pinned":
      return d.chat.pinned;
    case "today":
      return d.chat.today;
    case "earlier":
      return d.chat.earlier;
    default:
      return null;
  }
}

function groupKey(group: ChatGroup): string {
  return group.kind === "folder" ? `folder:${group.name}` : group.kind;
}

type Dialog = { kind: "rename" | "folder" | "delete"; chat: ChatSummary } | null;

export function ChatList() {
  const { d, lang, rtl } = useI18n();
  const chats = chatsStore.use();
  // Only which chat is open: not every streamed word of it.
  const currentId = currentChatStore.select((c) => c?.id ?? null);
  const [query, setQuery] = useState("");
  const [answer, setAnswer] = useState<SearchAnswer | null>(null);
  const [closed, setClosed] = useState<string[]>(readClosedFolders);
  const [menu, setMenu] = useState<{ id: string; up: boolean } | null>(null);
  const [dialog, setDialog] = useState<Dialog>(null);
  const list = useRef<HTMLDivElement>(null);
  const menuBox = useRef<HTMLDivElement>(null);
  const searched = query.trim();

  // The search runs 200 ms after the last change of the text or of the list; an answer is kept
  // with the text it answers, and a superseded or failing one is dropped.
  useEffect(() => {
    if (searched === "") return;
    let live = true;
    const timer = setTimeout(() => {
      api.searchChats(searched).then(
        (found) => {
          if (live) setAnswer({ text: searched, chats: found });
        },
        () => {},
      );
    }, SEARCH_DELAY_MS);
    return () => {
      live = false;
      clearTimeout(timer);
    };
  }, [searched, chats]);

  useEffect(() => {
    if (!menu) return;
    const onClick = (e: MouseEvent) => {
      if (menuBox.current && menuBox.current.contains(e.target as Node)) return;
      setMenu(null);
    };
    window.addEventListener("click", onClick);
    return () => window.removeEventListener("click", onClick);
  }, [menu]);

  const toggleFolder = (name: string) => {
    const next = closed.includes(name) ? closed.filter((n) => n !== name) : [...closed, name];
    setClosed(next);
    writeClosedFolders(next);
  };

  const patch = (id: string, change: ChatPatch) => {
    patchChat(id, change).catch((e) => showError(d, e));
  };

  const openMenu = (chat: ChatSummary, button: HTMLElement) => {
    if (menu?.id === chat.id) {
      setMenu(null);
      return;
    }
    const bottom = list.current?.getBoundingClientRect().bottom ?? window.innerHeight;
    setMenu({ id: chat.id, up: bottom - button.getBoundingClientRect().bottom < MENU_ROOM_PX });
  };

  // Grouped again only when the chats, the search or the day change; only the rows in view are drawn.
  const midnight = localMidnight(new Date());
  const groups = useMemo(() => chatGroups(chats, searched, answer, new Date(midnight)), [chats, searched, answer, midnight]);
  const rows = useMemo(() => listRows(groups, closed), [groups, closed]);
  const drawn = useDrawnRows(list, rows);
  const searching = searched !== "";

  // A chat found by its text opens at the first message that holds it.
  const openFound = (id: string) => {
    messageToShowStore.set(searching ? { chatId: id, text: searched } : null);
    openChat(id).catch(() => {});
  };

  const item = (chat: ChatSummary, index: number) => {
    const title = chat.title === "" ? d.chat.untitled : chat.title;
    const open = menu?.id === chat.id;
    const entry = (action: () => void) => () => {
      setMenu(null);
      action();
    };
    return (
      <div
        key={chat.id}
        data-row={index}
        className={currentId === chat.id ? "chat-item sel" : "chat-item"}
        onClick={() => openFound(chat.id)}
      >
        <div className="chat-item-text">
          <span dir={scriptDirection(title)}>{title}</span>
          {searching && chat.preview !== "" ? (
            <span className="muted small" dir={scriptDirection(chat.preview)}>
              {chat.preview}
            </span>
          ) : null}
        </div>
        <div ref={open ? menuBox : undefined} onClick={(e) => e.stopPropagation()}>
          <button type="button" className="icon-btn sm more" onClick={(e) => openMenu(chat, e.currentTarget)}>
            <Ellipsis size={16} />
          </button>
          {open ? (
            <div className={menu.up ? "ctx-menu up" : "ctx-menu"} role="menu">
              <button type="button" onClick={entry(() => setDialog({ kind: "rename", chat }))}>
                <Pencil size={15} />
                {d.common.rename}
              </button>
              <button type="button" onClick={entry(() => patch(chat.id, { pinned: !chat.pinned }))}>
                <Pin size={15} />
                {chat.pinned ? d.chat.unpin : d.chat.pin}
              </button>
              <button type="button" onClick={entry(() => setDialog({ kind: "folder", chat }))}>
                <FolderInput size={15} />
                {d.chat.moveToFolder}
              </button>
              <button type="button" onClick={entry(() => exportChat(d, chat))}>
                <FileDown size={15} />
                {d.chat.export}
              </button>
              <button type="button" onClick={entry(() => printChat(d, chat.id))}>
                <Printer size={15} />
                {d.chat.print}
              </button>
              <button type="button" className="danger" onClick={entry(() => setDialog({ kind: "delete", chat }))}>
                <Trash size={15} />
                {d.common.delete}
              </button>
            </div>
          ) : null}
        </div>
      </div>
    );
  };

  const heading = (g: ChatGroup, index: number) => {
    if (g.kind === "folder") {
      const folded = closed.includes(g.name);
      return (
        <button
          key="heading"
          type="button"
          data-row={index}
          className={folded ? "group-label folder folded" : "group-label folder"}
          onClick={() => toggleFolder(g.name)}
        >
          <Folder size={14} />
          <span className="grow ellipsis" dir="auto">
            {g.name}
          </span>
          <span>{g.chats.length}</span>
          <ChevronDown size={14} />
        </button>
      );
    }
    // The heading in the capitals of the interface language (Turkish i → İ), cased here: WebKit keeps the
    // capitals of text-transform in the language the text was first laid out in, and the page is laid out as
    // Uyghur before the chosen language reaches its root.
    return (
      <div key="heading" data-row={index} className="group-label">
        {groupHeading(g, d)?.toLocaleUpperCase(lang)}
      </div>
    );
  };

  // The drawn rows in their groups' boxes; the first and the last box stand in for the rows not drawn.
  const drawnGroups: ReactNode[] = [];
  for (let start = drawn.first; start < drawn.end; ) {
    const g = rows[start].group;
    let stop = start;
    while (stop < drawn.end && rows[stop].group === g) stop++;
    const style = {
      paddingTop: start === drawn.first && drawn.before > 0 ? drawn.before : undefined,
      paddingBottom: stop === drawn.end && drawn.after > 0 ? drawn.after : undefined,
    };
    drawnGroups.push(
      <div key={groupKey(groups[g])} style={style}>
        {rows.slice(start, stop).map((row: ListRow, k) => (row.chat ? item(row.chat, start + k) : heading(groups[g], start + k)))}
      </div>,
    );
    start = stop;
  }

  return (
    <aside className="chat-list">
      <button type="button" className="btn primary block" title={NEW_CHAT_KEYS} onClick={startNewChat}>
        <MessageSquarePlus size={17} />
        {d.chat.newChat}
      </button>
      <div className="search-box">
        <Search size={16} />
        <input
          className="input"
          dir={fieldDirection(query, rtl)}
          placeholder={d.chat.search}
          title={SEARCH_KEYS}
          value={query}
          onChange={(e) => setQuery(e.target.value)}
        />
      </div>
      <div className="chat-items" ref={list}>
        {chats.length === 0 ? <div className="muted small center pad">{d.chat.noChats}</div> : null}
        {drawnGroups}
      </div>
      {dialog?.kind === "rename" ? (
        <PromptDialog
          title={d.common.rename}
          initial={dialog.chat.title}
          ok={d.common.save}
          cancel={d.common.cancel}
          onOk={(title) => patch(dialog.chat.id, { title })}
          onClose={() => setDialog(null)}
        />
      ) : null}
      {dialog?.kind === "folder" ? (
        <FolderDialog
          folder={dialog.chat.folder}
          folders={folderNames(chats)}
          onFile={(folder) => patch(dialog.chat.id, { folder })}
          onClose={() => setDialog(null)}
        />
      ) : null}
      {dialog?.kind === "delete" ? (
        <ConfirmDialog
          title={d.chat.deleteTitle}
          text={d.chat.deleteText}
          ok={d.common.delete}
          cancel={d.common.cancel}
          danger
          onOk={() => removeChat(dialog.chat.id).catch((e) => showError(d, e))}
          onClose={() => setDialog(null)}
        />
      ) : null}
    </aside>
  );
}
