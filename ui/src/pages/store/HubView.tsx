// The hub search: task chips, sort, a debounced query, paging, and the repository details.
import { ArrowLeft, ArrowRight, CalendarDays, CloudOff, Download, Heart, LoaderCircle, Search } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { api } from "../../api";
import { EmptyState, Select } from "../../components/controls";
import { fieldDirection, formatCount, formatDate } from "../../format";
import { errorParts, familyText } from "../../i18n";
import { useI18n } from "../../i18n/context";
import { showError } from "../../state/actions";
import type { HubRepo as HubRepoRecord } from "../../types";
import { HubRepo } from "./HubRepo";
import { hubSorts, hubTasks, hubTaskTag, relativeTime, type HubSort, type HubTask } from "./hubText";

export const SEARCH_DEBOUNCE_MS = 450;

interface SearchParams {
  query: string;
  task: HubTask;
  sort: HubSort;
}

export function HubView() {
  const { d, lang, rtl } = useI18n();
  const [query, setQuery] = useState("");
  const [task, setTask] = useState<HubTask>("chat");
  const [sort, setSort] = useState<HubSort>("downloads");
  const [results, setResults] = useState<HubRepoRecord[] | null>(null);
  // The latest search's failure: shown in place of the list until a search succeeds.
  const [failure, setFailure] = useState<{ sentence: string; detail: string } | null>(null);
  const [loading, setLoading] = useState(false);
  const [cursor, setCursor] = useState<string | null>(null);
  const [selected, setSelected] = useState<string | null>(null);

  // Handlers and timers see the inputs as typed, not as of their render.
  const inputs = useRef<SearchParams>({ query: "", task: "chat", sort: "downloads" });
  // The parameters of the last search whose answer was taken; paging continues it.
  const lastSearch = useRef<SearchParams>({ query: "", task: "chat", sort: "downloads" });
  const counter = useRef(0);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const alive = useRef(true);
  const dict = useRef(d);
  dict.current = d;

  const clearTimer = () => {
    if (timer.current !== null) clearTimeout(timer.current);
    timer.current = null;
  };

  const search = (params: Partial<SearchParams> = {}) => {
    clearTimer();
    const p: SearchParams = { ...inputs.current, ...params };
    const mine = ++counter.current;
    const latest = () => alive.current && counter.current === mine;
    setLoading(true);
    api.hubSearch(p.query, hubTaskTag[p.task], p.sort).then(
      (answer) => {
        if (!latest()) return;
        setResults(answer.repos);
        setFailure(null);
        lastSearch.current = p;
        setCursor(answer.next ?? null);
        setLoading(false);
      },
      (e) => {
        if (!latest()) return;
        // Shown in place of the list, with a retry: a toast would say the same beside it.
        setFailure(errorParts(dict.current, e));
        setResults(null);
        setCursor(null);
        setLoading(false);
      },
    );
  };

  const more = () => {
    if (cursor === null) return;
    const p = lastSearch.current;
    // A search started meanwhile owns the list: this page's answer belongs to an older one.
    const startedAt = counter.current;
    const current = () => alive.current && counter.current === startedAt;
    setLoading(true);
    api.hubSearch(p.query, hubTaskTag[p.task], p.sort, cursor).then(
      (answer) => {
        if (!current()) return;
        setResults((list) => {
          const seen = new Set((list ?? []).map((r) => r.id));
          return [...(list ?? []), ...answer.repos.filter((r) => !seen.has(r.id) && (seen.add(r.id), true))];
        });
        setCursor(answer.next ?? null);
        setLoading(false);
      },
      (e) => {
        if (!current()) return;
        showError(dict.current, e);
        setLoading(false);
      },
    );
  };

  useEffect(() => {
    alive.current = true;
    search({ query: "" });
    return () => {
      alive.current = false;
      clearTimer();
    };
    // The empty search runs once, when the view is shown.
  }, []);

  const onQuery = (text: string) => {
    setQuery(text);
    inputs.current = { ...inputs.current, query: text };
    clearTimer();
    // Blanks added or removed at the ends change nothing worth a search.
    if (text.trim() === lastSearch.current.query.trim()) return;
    timer.current = setTimeout(() => {
      timer.current = null;
      search();
    }, SEARCH_DEBOUNCE_MS);
  };

  const onTask = (t: HubTask) => {
    setTask(t);
    inputs.current = { ...inputs.current, task: t };
    search();
  };

  const onSort = (s: HubSort) => {
    setSort(s);
    inputs.current = { ...inputs.current, sort: s };
    search();
  };

  if (selected !== null) {
    return (
      <div>
        <button type="button" className="btn ghost sm" onClick={() => setSelected(null)}>
          {rtl ? <ArrowRight size={16} /> : <ArrowLeft size={16} />}
          {d.common.back}
        </button>
        <HubRepo key={selected} repo={selected} />
      </div>
    );
  }

  return (
    <div>
      <form
        className="hub-search"
        onSubmit={(e) => {
          e.preventDefault();
          if (!loading) search();
        }}
      >
        <Search size={17} />
        <input dir={fieldDirection(query, rtl, "ltr")} value={query} placeholder={d.store.hubPlaceholder} onChange={(e) => onQuery(e.target.value)} />
        <button type="submit" className="btn primary sm" disabled={loading}>
          {loading ? <LoaderCircle size={17} className="spin" /> : d.common.search}
        </button>
      </form>
      <div className="row wrap gap8 hub-filters">
        <div className="chips grow">
          {hubTasks.map((t) => (
            <button
              type="button"
              key={t}
              className={t === task ? "chip sel" : "chip"}
              disabled={loading}
              onClick={() => onTask(t)}
            >
              {familyText(d.tags, t)}
            </button>
          ))}
        </div>
        <Select<HubSort>
          value={sort}
          width={190}
          options={hubSorts.map((s) => ({ value: s, label: familyText(d.store.hubSort, s) }))}
          onChange={onSort}
        />
      </div>
      <p className="muted small hub-hint">{d.store.hubHint}</p>
      {failure !== null ? (
        <EmptyState
          icon={<CloudOff size={30} />}
          title={failure.sentence}
          text={failure.detail ? <span className="error-detail">{failure.detail}</span> : undefined}
        >
          <button type="button" className="btn ghost" disabled={loading} onClick={() => search()}>
            {loading ? <LoaderCircle size={16} className="spin" /> : null}
            {d.common.retry}
          </button>
        </EmptyState>
      ) : null}
      {results !== null ? (
        <div className="repo-list">
          {results.length === 0 ? <p className="muted center pad">{d.store.hubEmpty}</p> : null}
          {results.map((r) => (
            <button type="button" key={r.id} className="repo" onClick={() => setSelected(r.id)}>
              <span className="repo-id ltr ellipsis grow">{r.id}</span>
              {r.created ? (
                <span className="row gap4 muted small" title={formatDate(r.created, lang)}>
                  <CalendarDays size={13} />
                  {relativeTime(r.created, lang)}
                </span>
              ) : null}
              <span className="row gap4 muted small">
                <Download size={13} />
                <span dir="auto">{formatCount(r.downloads, lang)}</span>
              </span>
              <span className="row gap4 muted small">
                <Heart size={13} />
                <span dir="auto">{formatCount(r.likes, lang)}</span>
              </span>
            </button>
          ))}
        </div>
      ) : null}
      {cursor !== null ? (
        <div className="center pad">
          <button type="button" className="btn ghost" disabled={loading} onClick={more}>
            {loading ? <LoaderCircle size={16} className="spin" /> : null}
            {d.store.hubMore}
          </button>
        </div>
      ) : null}
    </div>
  );
}
