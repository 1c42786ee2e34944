// About: the application, the feedback form and the maker.
import { AppWindow, Globe, LoaderCircle, MessageSquareText, Send } from "lucide-react";
import { useState } from "react";
import { api } from "../api";
import { logoImage } from "../components/logo";
import { errorParts, familyText } from "../i18n";
import { charCount } from "../chat/rules";
import { fieldDirection, interpolate, trimWhiteSpace } from "../format";
import { useI18n } from "../i18n/context";
import { opener } from "../ipc";
import { showError, showToast } from "../state/actions";
import { appInfoStore } from "../state/stores";
import makerLogo from "./about/korvo-logo.svg";

export const MAKER_SITE = "https://velmor.app";
export const APP_PAGE = "https://velmor.app/velmor";
const MAKER_SITE_TEXT = "velmor.app";
const MAKER_NAME = "Korvo";

export const feedbackCategories = ["feedback", "bug", "suggestion"] as const;
export const MESSAGE_MAX = 4000;
export const CONTACT_MAX = 200;
export const MESSAGE_MIN = 3;

export default function AboutPage() {
  const { d, lang, rtl } = useI18n();
  const appInfo = appInfoStore.use();
  const [category, setCategory] = useState<string>("feedback");
  const [message, setMessage] = useState("");
  const [contact, setContact] = useState("");
  const [sending, setSending] = useState(false);

  const open = (url: string) => opener.openUrl(url).catch((e) => showError(d, e));
  // Counted as the core counts: code points after trimming, so that its E_SHORT is never the first to say so.
  const canSend = !sending && charCount(trimWhiteSpace(message)) >= MESSAGE_MIN;

  const send = async () => {
    if (!canSend) return;
    setSending(true);
    try {
      await api.sendFeedback(category, message, contact, lang);
      setMessage("");
      setContact("");
      showToast(d.about.sent, "ok");
    } catch (e) {
      // What became of the message, then what the server or the connection did.
      if (String(e).split("|")[0] === "E_NET") showToast(`${d.about.sendFailed} ${errorParts(d, e).sentence}`, "error");
      else showError(d, e);
    } finally {
      setSending(false);
    }
  };

  return (
    <div className="page settings about">
      <div className="page-head">
        <h1>{d.about.title}</h1>
      </div>

      <div className="card about-app">
        <img className="about-app-logo" src={logoImage} alt="" />
        <div className="grow">
          <h2>{d.about.appName}</h2>
          <p className="muted">{d.about.tagline}</p>
          {appInfo ? <span className="about-version">{interpolate(d.about.version, { version: appInfo.version })}</span> : null}
        </div>
        <button type="button" className="btn ghost sm" onClick={() => open(APP_PAGE)}>
          <Globe size={15} />
          {d.about.appPage}
        </button>
      </div>

      <div className="card">
        <div className="about-head">
          <div className="about-ic">
            <MessageSquareText size={20} />
          </div>
          <div>
            <h3>{d.about.feedback}</h3>
            <div className="muted small">{d.about.feedbackSub}</div>
          </div>
        </div>
        <div className="about-field">
          <span>{d.about.category}</span>
          <div>
            <div className="seg">
              {feedbackCategories.map((c) => (
                <button type="button" key={c} className={c === category ? "sel" : undefined} onClick={() => setCategory(c)}>
                  {familyText(d.about.categories, c)}
                </button>
              ))}
            </div>
          </div>
        </div>
        <label className="about-field">
          <span>{d.about.message}</span>
          <textarea
            className="input"
            rows={5}
            dir={fieldDirection(message, rtl)}
            maxLength={MESSAGE_MAX}
            value={message}
            placeholder={d.about.messagePh}
            onChange={(e) => setMessage(e.target.value)}
          />
        </label>
        <label className="about-field">
          <span>{d.about.contact}</span>
          <input
            className="input"
            dir={fieldDirection(contact, rtl)}
            maxLength={CONTACT_MAX}
            value={contact}
            placeholder={d.about.contactPh}
            onChange={(e) => setContact(e.target.value)}
          />
        </label>
        <p className="muted small">{d.about.privacy}</p>
        <div className="mt8">
          <button type="button" className="btn primary sm" disabled={!canSend} onClick={send}>
            {sending ? <LoaderCircle size={15} className="spin" /> : <Send size={15} />}
            {d.about.send}
          </button>
        </div>
      </div>

      <div className="card korvo-card">
        <div className="korvo-hero">
          <img className="korvo-logo" src={makerLogo} alt={MAKER_NAME} />
          <div>
            <b>{d.about.publisher}</b>
            <div className="small">{d.about.team}</div>
          </div>
          <button type="button" className="korvo-site ltr" title={d.about.website} onClick={() => open(MAKER_SITE)}>
            <Globe size={15} />
            {MAKER_SITE_TEXT}
          </button>
        </div>
        <div className="korvo-body">
          <p className="korvo-text">{d.about.body}</p>
          <div className="korvo-services">
            <div className="korvo-service">
              <div className="korvo-ic">
                <Globe size={18} />
              </div>
              <div>
                <b>{d.about.webTitle}</b>
                <div className="muted small">{d.about.web}</div>
              </div>
            </div>
            <div className="korvo-service">
              <div className="korvo-ic">
                <AppWindow size={18} />
              </div>
              <div>
                <b>{d.about.appsTitle}</b>
                <div className="muted small">{d.about.apps}</div>
              </div>
            </div>
          </div>
        </div>
      </div>
    </div>
  );
}
