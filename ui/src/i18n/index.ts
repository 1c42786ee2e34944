// Interface languages, their dictionaries and the rules that pick one and word errors.
import { formatBytes, formatNumber, interpolate, type LangCode } from "../format";
import { ar } from "./ar";
import { en, type Dict } from "./en";
import { DISK_FULL, storedErrorCodes } from "./errorCodes";
import { tr } from "./tr";
import { ug } from "./ug";

export type { Dict, LangCode };

export interface Language {
  code: LangCode;
  label: string;
  rtl: boolean;
}

/** The interface languages, in the order of every language choice. */
export const languages: readonly Language[] = [
  { code: "ug", label: "ئۇيغۇرچە", rtl: true },
  { code: "ar", label: "العربية", rtl: true },
  { code: "en", label: "English", rtl: false },
  { code: "tr", label: "Türkçe", rtl: false },
];

export const dictionaries: Record<LangCode, Dict> = { ug, ar, en, tr };

/** A code without a dictionary falls back to English. */
export function resolveLanguage(code: string): LangCode {
  return Object.prototype.hasOwnProperty.call(dictionaries, code) ? (code as LangCode) : "en";
}

/** The language a dictionary belongs to, for texts built from a dictionary alone (English for any other). */
export function languageOf(d: Dict): LangCode {
  return languages.find((l) => dictionaries[l.code] === d)?.code ?? "en";
}

export function isRtl(code: LangCode): boolean {
  return languages.find((l) => l.code === code)?.rtl ?? false;
}

/** Arabic or Turkish when the system language is one of them; Uyghur for every other system. */
export function systemLanguage(navigatorLanguage: string | undefined): LangCode {
  const two = (navigatorLanguage ?? "").slice(0, 2).toLowerCase();
  return two === "ar" || two === "tr" ? two : "ug";
}

/** The language the interface shows: the `language` setting when set, else the system's. */
export function chooseLanguage(setting: string | undefined | null, navigatorLanguage: string | undefined): string {
  return setting ? setting : systemLanguage(navigatorLanguage);
}

/** The text of a key family member (`downloads.states`, `fit`, …); a value outside the family has none. */
export function familyText(family: object, key: string | null | undefined): string {
  if (key == null || !Object.prototype.hasOwnProperty.call(family, key)) return "";
  const v = (family as Record<string, unknown>)[key];
  return typeof v === "string" ? v : "";
}

/** The catalogue description of an entry, looked up by id (ids hold dots, so never by a dotted path). */
export function catalogText(d: Dict, id: string): string {
  return familyText(d.catalog, id);
}

/** The text of a rejection: a string as it is, an Error's message, anything else as a string. */
export function errorText(error: unknown): string {
  return typeof error === "string" ? error : error instanceof Error ? error.message : String(error);
}

// The core's network failures after "E_NET|": "HTTP status <n>" (the server's answer; a 403 whose head said a
// request limit was reached goes on "|rate limited"), "unreachable: …" (no connection could be made), "stalled",
// "interrupted: …" and "incomplete …" (the connection broke off while the server was sending).
const HTTP_STATUS = /^HTTP status (\d+)$/;
const BROKEN_OFF = /^(stalled$|interrupted:|incomplete )/;

export type NetworkFailure =
  | { kind: "status"; status: string }
  | { kind: "notFound" | "tooMany" | "unreachable" | "stopped" | "failed" };

/** What happened to a request over the network, read from the details of an E_NET failure. */
export function networkFailure(details: readonly string[]): NetworkFailure {
  const status = HTTP_STATUS.exec(details[0] ?? "")?.[1];
  if (status === "404") return { kind: "notFound" };
  if (status === "429" || (status && details[1] === "rate limited")) return { kind: "tooMany" };
  if (status) return { kind: "status", status };
  const detail = details.join("|");
  if (detail.startsWith("unreachable:")) return { kind: "unreachable" };
  if (BROKEN_OFF.test(detail)) return { kind: "stopped" };
  return { kind: "failed" };
}

/**
 * What the failed request asked for. Only a file download has a subject a 404 can name ("the file is no longer
 * on the server"); for a search, a listing, a release check or a sent note the 404 is the server's answer.
 */
export type Request = "file" | "other";

/**
 * The one wording of a network failure: the server's answer, a connection never made (the only case that
 * points to the user's own connection) or one broken off; anything else, that the connection failed.
 */
function networkSentence(d: Dict, failure: NetworkFailure, request: Request): string {
  if (failure.kind === "notFound") {
    return request === "file" ? d.network.fileGone : interpolate(d.network.status, { status: "404" });
  }
  if (failure.kind === "status") return interpolate(d.network.status, { status: failure.status });
  return failure.kind === "failed" ? d.errors.E_NET : d.network[failure.kind];
}

/** What "E_TOO_LONG|<tokens needed>|<context size>|<trained context, 0 when unknown>" carries. */
export interface TooLong {
  need: number;
  ctx: number;
  trained: number;
}

/** The numbers of a too-long refusal, or null when the text is not one. */
export function tooLong(error: string | null | undefined): TooLong | null {
  const [code, ...details] = (error ?? "").split("|");
  if (code !== "E_TOO_LONG") return null;
  const [need, ctx, trained] = details.map(Number);
  return { need: need || 0, ctx: ctx || 0, trained: trained || 0 };
}

/**
 * Why the text was not sent and what helps: a larger context size when the model was trained for more than
 * the one set (named with what it can read at most), only shortening when it was not, both when its training
 * is not known. `subject` is the chat's message, the translate page's text, or "again": a chat's last question
 * asked again, continued or compared, where no message was sent.
 */
export function tooLongSentence(d: Dict, refusal: TooLong, subject: "message" | "text" | "again"): string {
  const lang = languageOf(d);
  const n = (value: number) => formatNumber(value, lang);
  const head = { message: d.errors.E_TOO_LONG, text: d.translate.tooLong, again: d.chat.notAnsweredAgain }[subject];
  const { need, ctx, trained } = refusal;
  // Asked again, the question already stands in the chat: it is shortened by editing it.
  const helps = subject === "again" ? d.tooLongAgain : d.tooLong;
  let help = helps.unknown;
  if (trained > ctx && need <= trained) help = interpolate(helps.larger, { trained: n(trained) });
  else if (trained > 0) help = interpolate(helps.shorten, { max: n(Math.max(trained, ctx)) });
  return `${interpolate(head, { need: n(need), ctx: n(ctx) })} ${help}`;
}

// A refusal's type as the engine writes it, before "<status>: <message>"; the form without a type has the
// status there ("400: …"), and an error from the stream its bare message, which may hold "|".
const REFUSAL_TYPE = /^[a-z_]+$/;
const STATUS_FIRST = /^\d+: /;

/**
 * The sentence and the engine's own words of an E_ENGINE failure's details: a typed refusal reads as its
 * type's sentence (the engine's general one for a type without its own), anything else as the general one.
 */
export function engineRefusal(d: Dict, details: readonly string[]): { sentence: string; detail: string } {
  const [type, ...rest] = details;
  const own = familyText(d.engineRefusals, type);
  if (rest.length > 0 && REFUSAL_TYPE.test(type) && (own !== "" || STATUS_FIRST.test(rest[0]))) {
    return { sentence: own || d.errors.E_ENGINE, detail: rest.join("|") };
  }
  return { sentence: d.errors.E_ENGINE, detail: details.join("|") };
}

/**
 * A failure's display parts: the code before the first "|" picks `errors.<code>` as the sentence (E_PORT,
 * E_ENGINE_PORT, E_SPACE and E_TOO_LONG fill their details in, E_NET says what the server or the connection did,
 * its 404 naming the file only for a file download, a typed E_ENGINE refusal says what its type means); E_ENGINE
 * and E_SPAWN keep their details as the engine's own words, E_WRITE the system's, but for a full disk, which reads
 * as `errors.diskFull` alone (so does E_REGISTRY's). A rejection without a known code (a failed command's own
 * words, an empty one) reads as `errors.unknown`, the rejection's text kept as its detail; `coded` tells the two
 * apart. A code that stored records carry from before reads as the code that names its event now
 * (`storedErrorCodes`).
 */
export function errorParts(d: Dict, error: unknown, request: Request = "other"): { sentence: string; detail: string; coded: boolean } {
  const text = errorText(error);
  const [written, ...details] = text.split("|");
  const code = Object.prototype.hasOwnProperty.call(storedErrorCodes, written) ? storedErrorCodes[written] : written;
  const table = d.errors as Record<string, string>;
  if (!code.startsWith("E_") || !Object.prototype.hasOwnProperty.call(table, code)) {
    return { sentence: d.errors.unknown, detail: text, coded: false };
  }
  if (code === "E_PORT" || code === "E_ENGINE_PORT") {
    return { sentence: interpolate(table[code], details.length > 0 ? { port: details[0] } : {}), detail: "", coded: true };
  }
  if (code === "E_SPACE") {
    const lang = languageOf(d);
    const need = formatBytes(Number(details[0]), lang);
    return { sentence: interpolate(table.E_SPACE, { need, free: formatBytes(Number(details[1]), lang) }), detail: "", coded: true };
  }
  if (code === "E_NET") return { sentence: networkSentence(d, networkFailure(details), request), detail: "", coded: true };
  // A full disk reads the same whether a write failed on its own or a folder scan could not save the models it found.
  const write = code === "E_WRITE" ? details : code === "E_REGISTRY" && details[0] === "E_WRITE" ? details.slice(1) : [];
  if (write[0] === DISK_FULL) return { sentence: d.errors.diskFull, detail: "", coded: true };
  const refusal = tooLong(text);
  if (refusal) return { sentence: tooLongSentence(d, refusal, "message"), detail: "", coded: true };
  if (code === "E_ENGINE") return { ...engineRefusal(d, details), coded: true };
  // The parts of a split model that are missing, by their file names.
  if (code === "E_PARTS_MISSING") return { sentence: table[code], detail: details.join(", "), coded: true };
  const rest = details.join("|");
  const detailed = code === "E_SPAWN" || code === "E_WRITE";
  return { sentence: table[code], detail: detailed ? rest : "", coded: true };
}

