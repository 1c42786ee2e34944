import {
  Boxes,
  Download,
  HardDrive,
  Info,
  MessageSquare,
  PanelLeftClose,
  PanelLeftOpen,
  PanelRightClose,
  PanelRightOpen,
  Settings as SettingsIcon,
  Store,
} from "lucide-react";
import type { ReactNode } from "react";
import { TranslateIcon } from "../components/TranslateIcon";
import { formatMemory } from "../format";
import { useI18n } from "../i18n/context";
import type { Go, PageId } from "../pages/types";
import { downloadsStore, hardwareStore, updateStore } from "../state/stores";
import type { DownloadView } from "../types";

export const NAV_COLLAPSED_KEY = "velmor.navCollapsed";

/** Collapsed only while the key holds "1"; anything else, or a storage that fails, is expanded. */
export function readNavCollapsed(): boolean {
  try {
    return window.localStorage.getItem(NAV_COLLAPSED_KEY) === "1";
  } catch {
    return false;
  }
}

export function writeNavCollapsed(collapsed: boolean): void {
  try {
    window.localStorage.setItem(NAV_COLLAPSED_KEY, collapsed ? "1" : "0");
  } catch {
    // The flag is a convenience; a storage that refuses it changes nothing else.
  }
}

/** Jobs that still need the user's attention: everything but finished and failed ones. */
export function activeDownloadCount(jobs: Record<string, DownloadView>): number {
  return Object.values(jobs).filter((j) => j.state !== "done" && j.state !== "error").length;
}

/** A graphics adapter's name without trademark marks and vendor noise. */
export function shortGpuName(name: string): string {
  return name.replace(/\(R\)|\(TM\)|NVIDIA |Laptop GPU/g, "").trim();
}

const ICON = 19;

export function Sidebar({
  page,
  go,
  collapsed,
  onToggle,
}: {
  page: PageId;
  go: Go;
  collapsed: boolean;
  onToggle: () => void;
}) {
  const { d, lang, rtl } = useI18n();
  const downloads = downloadsStore.use();
  const update = updateStore.use();
  const hardware = hardwareStore.use();
  const active = activeDownloadCount(downloads);

  const items: Array<{ id: PageId; icon: ReactNode; badge?: string }> = [
    { id: "chat", icon: <MessageSquare size={ICON} /> },
    { id: "translate", icon: <TranslateIcon size={ICON} /> },
    { id: "store", icon: <Store size={ICON} /> },
    { id: "models", icon: <Boxes size={ICON} /> },
    { id: "downloads", icon: <Download size={ICON} />, badge: active > 0 ? String(active) : undefined },
    { id: "settings", icon: <SettingsIcon size={ICON} />, badge: update ? "1" : undefined },
    { id: "about", icon: <Info size={ICON} /> },
  ];

  const ToggleIcon = rtl
    ? collapsed
      ? PanelRightOpen
      : PanelRightClose
    : collapsed
      ? PanelLeftOpen
      : PanelLeftClose;
  const gpu = hardware?.gpus?.[0];

  return (
    <nav className={collapsed ? "sidebar collapsed" : "sidebar"}>
      {items.map((item) => {
        const label = d.nav[item.id];
        return (
          <button
            type="button"
            key={item.id}
            data-page={item.id}
            className={item.id === page ? "nav sel" : "nav"}
            title={collapsed ? label : undefined}
            aria-current={item.id === page ? "page" : undefined}
            onClick={() => go(item.id)}
          >
            {item.icon}
            <span className="label">{label}</span>
            {item.badge ? <span className="badge">{item.badge}</span> : null}
          </button>
        );
      })}
      <div className="grow" />
      <button
        type="button"
        className="nav nav-toggle"
        title={`${collapsed ? d.common.expandMenu : d.common.collapseMenu} (Ctrl+B)`}
        onClick={onToggle}
      >
        <ToggleIcon size={ICON} />
        <span className="label">{d.common.collapseMenu}</span>
      </button>
      {!collapsed && hardware ? (
        <div className="hw-mini">
          <HardDrive size={15} />
          <div className="grow">
            <div>
              {d.hw.ram}{" "}
              <span dir="auto">{formatMemory(hardware.ramTotal, lang)}</span>
            </div>
            {gpu ? (
              <div className="ltr ellipsis" title={gpu.name}>
                {shortGpuName(gpu.name)}
                {" · "}
                <span dir="auto">{formatMemory(gpu.vram, lang)}</span>
              </div>
            ) : null}
          </div>
        </div>
      ) : null}
    </nav>
  );
}
