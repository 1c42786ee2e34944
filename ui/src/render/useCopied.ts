import { useEffect, useState } from "react";
import { useI18n } from "../i18n/context";
import { showError } from "../state/actions";

export const COPIED_MS = 1500;

/**
 * Copies text to the clipboard; `copied` stays true for 1,500 ms after a copy succeeded. A failure goes to
 * `onFailure`, by default the error toast.
 */
export function useCopied(onFailure?: (error: unknown) => void): { copied: boolean; copy: (text: string) => void } {
  const { d } = useI18n();
  const [copied, setCopied] = useState(false);
  useEffect(() => {
    if (!copied) return;
    const timer = setTimeout(() => setCopied(false), COPIED_MS);
    return () => clearTimeout(timer);
  }, [copied]);
  const copy = (text: string) => {
    navigator.clipboard.writeText(text).then(
      () => setCopied(true),
      (e) => (onFailure ? onFailure(e) : showError(d, e)),
    );
  };
  return { copied, copy };
}
