import { useState } from "react";
import { Modal } from "../Modal";
import { fieldDirection } from "../../format";
import { useI18n } from "../../i18n/context";

export const FOLDER_NAME_MAX = 40;

/** Files a chat in a folder (an existing one, or a new name), or takes it out of its folder. */
export function FolderDialog({
  folder,
  folders,
  onFile,
  onClose,
}: {
  folder: string | null;
  folders: string[];
  onFile: (folder: string | null) => void;
  onClose: () => void;
}) {
  const { d, rtl } = useI18n();
  const [name, setName] = useState(folder ?? "");
  const file = (value: string) => {
    const trimmed = value.trim();
    onClose();
    onFile(trimmed === "" ? null : trimmed);
  };
  return (
    <Modal
      title={d.chat.moveToFolder}
      onClose={onClose}
      footer={
        <>
          {folder ? (
            <button type="button" className="btn text" onClick={() => file("")}>
              {d.chat.folderRemove}
            </button>
          ) : null}
          <span className="grow" />
          <button type="button" className="btn ghost" onClick={onClose}>
            {d.common.cancel}
          </button>
          <button type="button" className="btn primary" disabled={name.trim() === ""} onClick={() => file(name)}>
            {d.common.save}
          </button>
        </>
      }
    >
      {folders.length > 0 ? (
        <div className="chips persona-chips">
          {folders.map((f) => (
            <button type="button" key={f} dir="auto" className={f === folder ? "chip sel" : "chip"} onClick={() => file(f)}>
              {f}
            </button>
          ))}
        </div>
      ) : null}
      <input
        className="input"
        dir={fieldDirection(name, rtl)}
        autoFocus
        maxLength={FOLDER_NAME_MAX}
        placeholder={d.chat.folderNew}
        value={name}
        onChange={(e) => setName(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === "Enter" && !e.nativeEvent.isComposing && name.trim() !== "") file(name);
        }}
      />
    </Modal>
  );
}
