// The model store: the built-in catalogue with fit estimates, and a search of the model hub.
import { Eye, MessageSquare } from "lucide-react";
import { useState } from "react";
import { api } from "../api";
import { formatBytes, interpolate } from "../format";
import { catalogText, familyText } from "../i18n";
import { useI18n } from "../i18n/context";
import { showError } from "../state/actions";
import { canLoad } from "../state/memory";
import { catalogStore, engineStatusStore, installedStore } from "../state/stores";
import type { CatalogEntry } from "../types";
import { CatalogDownload, FitBadge, useFit } from "../widgets/downloads";
import { HubView } from "./store/HubView";
import { catalogFilters, catalogParams, publisherClass, publisherInitials, type CatalogFilter } from "./store/hubText";
import type { Go, PageProps } from "./types";

export default function StorePage({ go }: PageProps) {
  const { d } = useI18n();
  // Opens on the catalogue each time; leaving the hub view drops its state.
  const [view, setView] = useState<"catalog" | "hub">("catalog");
  return (
    <div className="page">
      <div className="page-head row wrap gap8">
        <div className="grow">
          <h1>{d.store.title}</h1>
          <p>{d.store.subtitle}</p>
        </div>
        <div className="seg">
          <button type="button" className={view === "catalog" ? "sel" : undefined} onClick={() => setView("catalog")}>
            {d.store.catalog}
          </button>
          <button type="button" className={view === "hub" ? "sel" : undefined} onClick={() => setView("hub")}>
            {d.store.hub}
          </button>
        </div>
      </div>
      {view === "catalog" ? <CatalogView go={go} /> : <HubView />}
    </div>
  );
}

function CatalogView({ go }: { go: Go }) {
  const { d } = useI18n();
  const catalog = catalogStore.use();
  const [filter, setFilter] = useState<CatalogFilter>("all");
  const shown = filter === "all" ? catalog : catalog.filter((e) => e.tags.includes(filter));
  return (
    <>
      <div className="chips">
        {catalogFilters.map((f) => (
          <button type="button" key={f} className={f === filter ? "chip sel" : "chip"} onClick={() => setFilter(f)}>
            {familyText(d.tags, f)}
          </button>
        ))}
      </div>
      <div className="card-grid">
        {shown.map((entry) => (
          <CatalogCard key={entry.id} entry={entry} go={go} />
        ))}
      </div>
    </>
  );
}

const HIDDEN_TAGS = new Set(["recommended", "large", "fast"]);

export function CatalogCard({ entry, go }: { entry: CatalogEntry; go: Go }) {
  const { d, lang, rtl } = useI18n();
  // A model whose file is gone counts as not installed: the card offers the download again.
  const installed = installedStore.use().find((m) => m.catalogId === entry.id && canLoad(m));
  const fit = useFit(entry.size + (entry.mmproj?.size ?? 0));
  const tileClass = publisherClass(entry.publisher);

  const openChat = () => {
    if (!installed) return;
    if (engineStatusStore.get().model !== installed.id) {
      api.load(installed.id).catch((e) => showError(d, e));
    }
    go("chat");
  };

  return (
    <div className="mcard">
      <div className="mcard-top">
        <div className={`avatar-tile ${tileClass}`}>{publisherInitials(entry.publisher)}</div>
        <div className="grow">
          <div className="mcard-name">{entry.name}</div>
          <div className="muted small">
            {interpolate(d.store.by, { who: entry.publisher })}{" "}
            {/* The page's direction: the counts are isolated, and the total's letter would turn "auto" left to right.
                The separator stays on the counts' line. */}
            <span dir={rtl ? "rtl" : "ltr"} className="nowrap">
              {`· ${catalogParams(entry.params, d, lang)}`}
            </span>
          </div>
        </div>
        <FitBadge fit={fit} size={entry.size} />
      </div>
      <div className="mcard-desc">{catalogText(d, entry.id)}</div>
      <div className="tags">
        {entry.tags
          .filter((t) => !HIDDEN_TAGS.has(t))
          .map((t) => {
            const tagClass = `t-${t}`;
            return (
              <span key={t} className={`tag ${tagClass}`}>
                {t === "vision" ? <Eye size={11} /> : null}
                {familyText(d.tags, t)}
              </span>
            );
          })}
        <span className="tag" dir="auto">
          {formatBytes(entry.size, lang)}
        </span>
        {entry.license ? <span className="tag ltr">{entry.license}</span> : null}
      </div>
      <div className="mcard-foot">
        {installed ? (
          <>
            <span className="tag ok">{d.store.installed}</span>
            <button type="button" className="btn primary sm" onClick={openChat}>
              <MessageSquare size={15} />
              {d.store.installedChat}
            </button>
          </>
        ) : (
          <CatalogDownload entry={entry} />
        )}
      </div>
    </div>
  );
}
