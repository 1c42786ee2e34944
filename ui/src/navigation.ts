// The pages of the frame and the switch between them: shared by the frame, the pages and the components
// that open a page.

/** The pages of the frame, in the order of the sidebar. */
export const PAGE_IDS = ["chat", "translate", "store", "models", "downloads", "settings", "about"] as const;

export type PageId = (typeof PAGE_IDS)[number];

/** Switches the frame to another page. */
export type Go = (page: PageId) => void;
