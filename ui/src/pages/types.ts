import type { Go } from "../navigation";

export type { Go, PageId } from "../navigation";

/** Props of the chat, translate, store, models and downloads pages. */
export interface PageProps {
  go: Go;
}

/** Props of the first-run wizard: `done` hides it for the rest of the run and opens a page. */
export interface WelcomeProps {
  done: Go;
}
