// Documents the user attaches, as plain text with a size cap and the interface's own failure codes.
import { charCount, firstChars } from "../chat/rules";
import type { LangCode } from "../format";
import { readDocxText } from "./docxText";
import { maxDocumentChars } from "./limits";
import { readPdfText } from "./pdfText";

export { readDocxText, readPdfText, maxDocumentChars };

export interface DocumentResult {
  name: string;
  text: string;
  truncated: boolean;
}

/** The part of the name after its last "." in lower case; the whole name when it has no ".". */
export function extensionOf(name: string): string {
  const dot = name.lastIndexOf(".");
  return (dot < 0 ? name : name.slice(dot + 1)).toLowerCase();
}

/** Line ends as line feeds, at most one blank line in a row, no blanks at the ends. */
export function cleanDocumentText(text: string): string {
  return text.replace(/\r\n/g, "\n").replace(/\n{3,}/g, "\n\n").trim();
}

// Plain text is read in slices, so a huge file never becomes one huge string: text is kept until
// far more than the cap has been gathered, and the rest of the file is only searched for NUL.
const SLICE_BYTES = 1 << 20;
const KEEP_CHARS = 4 * maxDocumentChars;

/**
 * The code page that Windows used for texts in each interface language before Unicode: a text that is not
 * UTF-8 most likely came from there. Uyghur shares the Arabic one.
 */
const LEGACY_ENCODINGS: Record<LangCode, string> = { en: "windows-1252", tr: "windows-1254", ar: "windows-1256", ug: "windows-1256" };

// Control characters that no text holds: a legacy code page decodes every byte, so these are what tells a
// text in it from bytes of another kind (C0 controls but tab, line feed, form feed and carriage return; C1).
const NOT_TEXT = /[---]/;

async function sliceBytes(file: Blob, start: number, end: number): Promise<Uint8Array> {
  return new Uint8Array(await file.slice(start, end).arrayBuffer());
}

/** The encoding a byte-order mark names, or null. */
function markedEncoding(head: Uint8Array): string | null {
  if (head[0] === 0xef && head[1] === 0xbb && head[2] === 0xbf) return "utf-8";
  if (head[0] === 0xff && head[1] === 0xfe) return "utf-16le";
  if (head[0] === 0xfe && head[1] === 0xff) return "utf-16be";
  return null;
}

// Decodes the file in `encoding`, refusing bytes that do not decode (never a replacement character the file
// does not hold). Without a byte-order mark a NUL byte marks a binary file.
async function decodeText(file: Blob, encoding: string, marked: boolean): Promise<string> {
  // The decoder drops the mark itself.
  const decoder = new TextDecoder(encoding, { fatal: true });
  let kept = "";
  let keeping = true;
  for (let at = 0; at < file.size; at += SLICE_BYTES) {
    const bytes = await sliceBytes(file, at, at + SLICE_BYTES);
    // Binary files and old Word documents hold NUL bytes; text never does.
    if (!marked && bytes.includes(0)) throw new Error("E_DOC_TYPE");
    if (!keeping) {
      if (marked) break;
      continue;
    }
    // The same clean-up as at the end (it gives the same result on the whole text), so that runs
    // of blank lines or leading blanks do not count towards what is kept.
    kept = (kept + decoder.decode(bytes, { stream: true })).replace(/\r\n/g, "\n").replace(/\n{3,}/g, "\n\n").trimStart();
    if (kept.length > KEEP_CHARS) keeping = false;
  }
  if (keeping) kept += decoder.decode();
  return kept;
}

/**
 * Whether bytes that are not UTF-8 are still mostly UTF-8 (a damaged file, or one cut short): more of their
 * non-ASCII bytes form UTF-8 characters than not. Read in a code page, they would come out as other letters.
 */
function mostlyUtf8(bytes: Uint8Array): boolean {
  let valid = 0;
  let invalid = 0;
  for (let i = 0; i < bytes.length; ) {
    const lead = bytes[i];
    if (lead < 0x80) {
      i++;
      continue;
    }
    const length = lead >= 0xc2 && lead <= 0xdf ? 2 : lead >= 0xe0 && lead <= 0xef ? 3 : lead >= 0xf0 && lead <= 0xf4 ? 4 : 0;
    let follows = length > 0 && i + length <= bytes.length;
    for (let k = 1; follows && k < length; k++) follows = (bytes[i + k] & 0xc0) === 0x80;
    if (follows) {
      valid++;
      i += length;
    } else {
      invalid++;
      i++;
    }
  }
  return valid > invalid;
}

function undecodable(e: unknown): boolean {
  return e instanceof TypeError;
}

// UTF-8 unless a byte-order mark says otherwise; a text that is not UTF-8 is read in the code page of the
// interface's language when that gives text, else refused.
async function readPlainText(file: Blob, lang: LangCode): Promise<string> {
  const marked = markedEncoding(await sliceBytes(file, 0, 3));
  try {
    return await decodeText(file, marked ?? "utf-8", marked !== null);
  } catch (e) {
    if (!undecodable(e)) throw e;
    if (marked !== null || mostlyUtf8(await sliceBytes(file, 0, SLICE_BYTES))) throw new Error("E_DOC_ENCODING");
  }
  const text = await decodeText(file, LEGACY_ENCODINGS[lang], false).catch((e: unknown) => {
    throw undecodable(e) ? new Error("E_DOC_ENCODING") : e;
  });
  if (NOT_TEXT.test(text)) throw new Error("E_DOC_ENCODING");
  return text;
}

async function fileBytes(file: Blob): Promise<Uint8Array> {
  return new Uint8Array(await file.arrayBuffer());
}

/**
 * Reads a file picked, dropped or pasted by the user. PDF and .docx by their extension, anything else as
 * text (see `readPlainText`; `lang` is the interface's language). Rejects with an Error whose message is
 * E_DOC_TYPE, E_DOC_ENCODING, E_DOC_EMPTY or E_DOC_READ.
 */
export async function readDocument(file: File, lang: LangCode): Promise<DocumentResult> {
  const ext = extensionOf(file.name);
  let raw: string;
  try {
    if (ext === "pdf") raw = await readPdfText(await fileBytes(file));
    else if (ext === "docx") raw = await readDocxText(await fileBytes(file));
    else raw = await readPlainText(file, lang);
  } catch (e) {
    const message = e instanceof Error ? e.message : typeof e === "string" ? e : "";
    throw new Error(message.startsWith("E_DOC") ? message : "E_DOC_READ");
  }
  const text = cleanDocumentText(raw);
  if (text === "") throw new Error("E_DOC_EMPTY");
  if (text.length > maxDocumentChars && charCount(text) > maxDocumentChars) {
    return { name: file.name, text: firstChars(text, maxDocumentChars), truncated: true };
  }
  return { name: file.name, text, truncated: false };
}
