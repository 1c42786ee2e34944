// Failures and notes of the chat operations outside a component, in the interface language of the moment.
import { chooseLanguage, dictionaries, resolveLanguage, type Dict } from "../i18n";
import { showError } from "../state/actions";
import { settingsStore } from "../state/stores";

export function shownDict(): Dict {
  return dictionaries[resolveLanguage(chooseLanguage(settingsStore.get()?.language, navigator.language))];
}

export function reportFailure(e: unknown): void {
  showError(shownDict(), e);
}
