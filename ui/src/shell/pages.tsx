// Which component shows which page. The chat page and the first start's wizard load with the shell, so the
// window shows with either drawn; every other page is a module of its own, loaded on first use, and nothing is
// shown while it loads.
import { lazy, Suspense } from "react";
import ChatPage from "../pages/ChatPage";
import type { Go, PageId, WelcomeProps } from "../pages/types";
import WelcomeWizard from "../pages/WelcomeWizard";

const TranslatePage = lazy(() => import("../pages/TranslatePage"));
const StorePage = lazy(() => import("../pages/StorePage"));
const ModelsPage = lazy(() => import("../pages/ModelsPage"));
const DownloadsPage = lazy(() => import("../pages/DownloadsPage"));
const SettingsPage = lazy(() => import("../pages/SettingsPage"));
const AboutPage = lazy(() => import("../pages/AboutPage"));

/** Only the current page is mounted, so a page's own state ends when the user leaves it. */
export function PageView({ page, go }: { page: PageId; go: Go }) {
  return <Suspense fallback={null}>{pageElement(page, go)}</Suspense>;
}

function pageElement(page: PageId, go: Go) {
  switch (page) {
    case "chat":
      return <ChatPage go={go} />;
    case "translate":
      return <TranslatePage go={go} />;
    case "store":
      return <StorePage go={go} />;
    case "models":
      return <ModelsPage go={go} />;
    case "downloads":
      return <DownloadsPage go={go} />;
    case "settings":
      return <SettingsPage />;
    case "about":
      return <AboutPage />;
  }
}

export function WelcomeView({ done }: WelcomeProps) {
  return <WelcomeWizard done={done} />;
}
