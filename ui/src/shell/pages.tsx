// Which component shows which page. The chat page loads with the shell; every other page is a
// module of its own, loaded on first use, and nothing is shown while it loads.
import { type ComponentType, lazy, Suspense } from "react";
import ChatPage from "../pages/ChatPage";
import type { Go, PageId, WelcomeProps } from "../pages/types";

const TranslatePage = lazy(() => import("../pages/TranslatePage"));
const StorePage = lazy(() => import("../pages/StorePage"));
const ModelsPage = lazy(() => import("../pages/ModelsPage"));
const DownloadsPage = lazy(() => import("../pages/DownloadsPage"));
const SettingsPage = lazy(() => import("../pages/SettingsPage"));
const AboutPage = lazy(() => import("../pages/AboutPage"));
// Once fetched, the wizard is drawn in the same frame as the rest: a lazy component would first draw nothing.
let WelcomeWizard: ComponentType<WelcomeProps> | null = null;

/** The wizard's module; the first start fetches it while the state loads, so it is drawn when the window shows. */
export const loadWelcomeWizard = () =>
  import("../pages/WelcomeWizard").then((module) => {
    WelcomeWizard = module.default;
    return module;
  });
const LazyWelcomeWizard = lazy(loadWelcomeWizard);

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
  if (WelcomeWizard) return <WelcomeWizard done={done} />;
  return (
    <Suspense fallback={null}>
      <LazyWelcomeWizard done={done} />
    </Suspense>
  );
}
