// Documents the user attaches, as plain text with a size cap and the interface's own failure codes.
import { charCount, firstChars } from "../chat/rules";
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

async function sliceBytes(file: Blob, start: number, end: number): Promise<Uint8Array> {
  return new Uint8Array(await file.slice(start, end).arrayBuffer());
}

async function readPlainText(file: Blob): Promise<string> {
  const decoder = new TextDecoder("utf-8");
  let kept = "";
  let keeping = true;
  for (let at = 0; at < file.size; at += SLICE_BYTES) {
    const bytes = await sliceBytes(file, at, at + SLICE_BYTES);
    // Binary files and old Word documents hold NUL bytes; text never does.
    if (bytes.includes(0)) throw new Error("E_DOC_TYPE");
    if (!keeping) continue;
    // The same clean-up as at the end (it gives the same result on the whole text), so that runs
    // of blank lines or leading blanks do not count towards what is kept.
    kept = (kept + decoder.decode(bytes, { stream: true })).replace(/\r\n/g, "\n").replace(/\n{3,}/g, "\n\n").trimStart();
    if (kept.length > KEEP_CHARS) keeping = false;
  }
  if (keeping) kept += decoder.decode();
  return kept;
}

async function fileBytes(file: Blob): Promise<Uint8Array> {
  return new Uint8Array(await file.arrayBuffer());
}

/**
 * Reads a file picked, dropped or pasted by the user. PDF and .docx by their extension, anything
 * else as UTF-8 text. Rejects with an Error whose message is E_DOC_TYPE, E_DOC_EMPTY or E_DOC_READ.
 */
export async function readDocument(file: File): Promise<DocumentResult> {
  const ext = extensionOf(file.name);
  let raw: string;
  try {
    if (ext === "pdf") raw = await readPdfText(await fileBytes(file));
    else if (ext === "docx") raw = await readDocxText(await fileBytes(file));
    else raw = await readPlainText(file);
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
