// One hub repository: its information card, the projector choice and its GGUF files.
import { BookOpen, Check, Download, Eye, Heart, LoaderCircle, Lock, TriangleAlert } from "lucide-react";
import { useEffect, useMemo, useRef, useState } from "react";
import { api } from "../../api";
import { completeOnce } from "../../chat/operations";
import { Select } from "../../components/controls";
import { Modal } from "../../components/Modal";
import { TranslateIcon } from "../../components/TranslateIcon";
import { formatBytes, formatContext, formatCount, formatDate, interpolate } from "../../format";
import { familyText } from "../../i18n";
import { useI18n } from "../../i18n/context";
import { languageName } from "../../i18n/languageNames";
import { MarkdownView } from "../../render/MarkdownView";
import { showError, showToast } from "../../state/actions";
import { engineStatusStore, installedStore } from "../../state/stores";
import type { HubFile, HubInfo } from "../../types";
import { FitBadge, JobLine, useFit, useJob } from "../../widgets/downloads";
import { cleanReadme, defaultProjector, formatParams, introPrompt, orderLanguages, readmeIntro, taskOfTag } from "./hubText";

export const INTRO_MAX_TOKENS = 900;
const LANGS_SHOWN = 12;

export function HubRepo({ repo }: { repo: string }) {
  const { d, lang } = useI18n();
  const [info, setInfo] = useState<HubInfo | null>(null);
  const [files, setFiles] = useState<HubFile[] | null>(null);
  const [projector, setProjector] = useState<string>("");
  const dict = useRef(d);
  dict.current = d;

  useEffect(() => {
    let live = true;
    // Without information the page simply has no card.
    api.hubInfo(repo).then(
      (answer) => {
        if (live) setInfo(answer);
      },
      () => {},
    );
    api.hubFiles(repo).then(
      (answer) => {
        if (!live) return;
        setFiles(answer);
        setProjector(defaultProjector(answer) ?? "");
      },
      (e) => {
        if (live) showError(dict.current, e);
      },
    );
    return () => {
      live = false;
    };
  }, [repo]);

  if (files === null) {
    return (
      <div className="center pad">
        <LoaderCircle size={24} className="spin" />
      </div>
    );
  }

  const projectors = files.filter((f) => f.projector);
  return (
    <div className="repo-files mt8">
      <h2>
        <span className="ltr">{repo}</span>
      </h2>
      {info ? <HubInfoCard info={info} /> : null}
      <p className="muted small">{d.store.quantHelp}</p>
      {projectors.length > 0 ? (
        <div className="projector-pick">
          <Eye size={16} />
          <span>{d.store.projectorPick}:</span>
          <Select<string>
            value={projector}
            onChange={setProjector}
            options={[
              { value: "", label: d.store.noProjector },
              ...projectors.map((p) => ({ value: p.file, label: `${p.file} (${formatBytes(p.size, lang)})` })),
            ]}
          />
        </div>
      ) : null}
      <div className="file-list">
        {files
          .filter((f) => !f.projector)
          .map((f) => (
            <HubFileRow key={f.file} repo={repo} file={f} mmproj={projector === "" ? null : projector} />
          ))}
      </div>
    </div>
  );
}

export function HubFileRow({ repo, file, mmproj }: { repo: string; file: HubFile; mmproj: string | null }) {
  const { d, lang } = useI18n();
  const id = `${repo}/${file.file}`;
  const job = useJob("model", id);
  // A registered model counts as installed even when its file has gone.
  const installed = installedStore.use().some((m) => m.id === id);
  const fit = useFit(file.size);
  const live = job !== undefined && job.state !== "done";

  const download = () => api.hubDownload(repo, file.file, mmproj).catch((e) => showError(d, e));

  return (
    <div className="file-row">
      <div className="grow">
        <div className="row wrap gap8">
          <span className="ltr file-name">{file.file}</span>
          {file.quant ? <span className="tag ltr">{file.quant}</span> : null}
          {file.parts.length > 1 ? <span className="tag">{interpolate(d.store.parts, { n: file.parts.length })}</span> : null}
          <FitBadge fit={fit} size={file.size} />
        </div>
        {live && job ? <JobLine job={job} compact /> : null}
      </div>
      <span className="muted nowrap" dir="auto">
        {formatBytes(file.size, lang)}
      </span>
      {installed ? (
        <span className="tag ok">{d.store.installed}</span>
      ) : !live ? (
        <button type="button" className="btn primary sm" onClick={download}>
          {d.store.download}
        </button>
      ) : null}
    </div>
  );
}

function taskText(d: ReturnType<typeof useI18n>["d"], tag: string): string {
  const task = taskOfTag(tag);
  return task ? familyText(d.tags, task) : tag;
}

export function HubInfoCard({ info }: { info: HubInfo }) {
  const { d, lang } = useI18n();
  const engine = engineStatusStore.use();
  const card = useMemo(() => cleanReadme(info.readme ?? ""), [info.readme]);
  const intro = useMemo(() => readmeIntro(card), [card]);
  const [translation, setTranslation] = useState<string | null>(null);
  const [translating, setTranslating] = useState(false);
  const [allLangs, setAllLangs] = useState(false);
  const [readmeOpen, setReadmeOpen] = useState(false);
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  const ready = engine.state === "ready";
  const translate = () => {
    setTranslating(true);
    const failText = d.errors.unknown;
    completeOnce(introPrompt(intro, lang), INTRO_MAX_TOKENS).then((answer) => {
      if (!alive.current) return;
      setTranslating(false);
      const text = answer.trim();
      if (text !== "") setTranslation(text);
      else showToast(failText, "error");
    });
  };

  const languages = orderLanguages(info.languages ?? [], lang);
  const hidden = allLangs ? 0 : Math.max(0, languages.length - LANGS_SHOWN);
  const shownLangs = hidden > 0 ? languages.slice(0, LANGS_SHOWN) : languages;

  const facts: Array<[string, string]> = [];
  if (info.task) facts.push([d.store.task, taskText(d, info.task)]);
  if (info.params) facts.push([d.store.size, formatParams(info.params, lang)]);
  if (info.ctx) facts.push([d.store.context, formatContext(info.ctx, lang)]);
  if (info.license) facts.push([d.store.licenseLabel, info.license]);
  if (info.updated) facts.push([d.store.updated, formatDate(info.updated, lang) || info.updated.slice(0, 10)]);

  return (
    <div className="card repo-info">
      {intro !== "" ? (
        translation !== null ? (
          <p className="repo-intro" dir="auto">
            {translation}
          </p>
        ) : (
          <p className="repo-intro ltr" dir="ltr">
            {intro}
          </p>
        )
      ) : null}
      <div className="facts">
        {facts.map(([label, value]) => (
          <div key={label}>
            <span className="muted small">{label}</span>
            <b dir="auto">{value}</b>
          </div>
        ))}
        <div>
          <span className="muted small">{d.store.popularity}</span>
          <b className="row gap8">
            <span className="row gap4">
              <Download size={13} />
              <span dir="auto">{formatCount(info.downloads, lang)}</span>
            </span>
            <span className="row gap4">
              <Heart size={13} />
              <span dir="auto">{formatCount(info.likes, lang)}</span>
            </span>
          </b>
        </div>
      </div>
      {languages.length > 0 ? (
        <div className="lang-chips">
          <span className="muted small">{d.store.languages}:</span>
          {shownLangs.map((code) => (
            <span key={code} className={code === "ug" || code === lang ? "tag ok" : "tag"}>
              {languageName(code, lang)}
            </span>
          ))}
          {hidden > 0 ? (
            <button type="button" className="tag more-tag" onClick={() => setAllLangs(true)}>
              {interpolate(d.store.moreLangs, { n: hidden })}
            </button>
          ) : null}
        </div>
      ) : null}
      {info.supported === false ? (
        <div className="info-warn">
          <TriangleAlert size={16} />
          <span>{interpolate(d.store.unsupported, { arch: info.arch })}</span>
        </div>
      ) : null}
      {info.gated ? (
        <div className="info-warn">
          <Lock size={16} />
          <span>{d.store.gated}</span>
        </div>
      ) : null}
      <div className="row wrap gap8">
        {info.supported === true ? (
          <span className="tag ok">
            <Check size={13} />
            {d.store.supported}
          </span>
        ) : null}
        {intro !== "" && lang !== "en" ? (
          translation !== null ? (
            <button type="button" className="btn text sm" onClick={() => setTranslation(null)}>
              {d.store.original}
            </button>
          ) : (
            <button
              type="button"
              className="btn ghost sm"
              disabled={translating || !ready}
              title={ready ? undefined : d.chat.loadFirst}
              onClick={translate}
            >
              {translating ? <LoaderCircle size={15} className="spin" /> : <TranslateIcon size={15} />}
              {d.store.translateIntro}
            </button>
          )
        ) : null}
        {card !== "" ? (
          <button type="button" className="btn ghost sm" onClick={() => setReadmeOpen(true)}>
            <BookOpen size={15} />
            {d.store.readme}
          </button>
        ) : null}
      </div>
      {readmeOpen ? (
        <Modal title={d.store.readme} wide onClose={() => setReadmeOpen(false)}>
          <div className="readme ltr" dir="ltr">
            <MarkdownView text={card} />
          </div>
        </Modal>
      ) : null}
    </div>
  );
}
