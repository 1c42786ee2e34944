/** The pages of the frame, in the order of the sidebar. */
export const PAGE_IDS = ["chat", "translate", "store", "models", "downloads", "settings", "about"] as const;

export type PageId = (typeof PAGE_IDS)[number];

/** Switches the frame to another page. */
export type Go = (page: PageId) => void;

/** Props of the chat, translate, store, models and downloads pages. */
export interface PageProps {
  go: Go;
}

/** Props of the first-run wizard: `done` hides it for the rest of the run and opens a page. */
export interface WelcomeProps {
  done: Go;
}
