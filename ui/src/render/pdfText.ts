// Text of a PDF file through pdf.js. The library and its worker are loaded on first use; the
// worker is the module file shipped among the interface's own assets (the page's policy allows
// scripts and workers only from there, and no eval).
import { charCount } from "../chat/rules";
import { maxDocumentChars } from "./limits";

type PdfJs = typeof import("pdfjs-dist");
let pdfModule: Promise<PdfJs> | null = null;

function loadPdfJs(): Promise<PdfJs> {
  if (!pdfModule) {
    pdfModule = Promise.all([import("pdfjs-dist"), import("pdfjs-dist/build/pdf.worker.min.mjs?url")])
      .then(([pdfjs, worker]) => {
        pdfjs.GlobalWorkerOptions.workerSrc = worker.default;
        return pdfjs;
      })
      .catch((e) => {
        pdfModule = null;
        throw e;
      });
  }
  return pdfModule;
}

type PdfPage = Awaited<ReturnType<Awaited<ReturnType<PdfJs["getDocument"]>["promise"]>["getPage"]>>;

/**
 * A page's text items concatenated, with a line feed after each item that ends a line. The text
 * comes as a stream read chunk by chunk: WebKitGTK's streams cannot be iterated with for-await,
 * which is what pdf.js's own getTextContent does.
 */
async function pageText(page: PdfPage): Promise<string> {
  const reader = page.streamTextContent().getReader();
  let text = "";
  for (;;) {
    const { value, done } = await reader.read();
    if (done) break;
    for (const item of value.items) {
      if (!("str" in item)) continue;
      text += item.str;
      if (item.hasEOL) text += "\n";
    }
  }
  return text;
}

/**
 * The non-empty page texts joined with a blank line. Pages are read in order until more than
 * 200,000 characters have been gathered (the page that passes the limit is read whole).
 */
export async function readPdfText(bytes: Uint8Array): Promise<string> {
  const pdfjs = await loadPdfJs();
  const task = pdfjs.getDocument({
    data: bytes,
    useWasm: false,
    isEvalSupported: false,
    verbosity: pdfjs.VerbosityLevel.ERRORS,
  });
  try {
    const doc = await task.promise;
    const pages: string[] = [];
    let gathered = 0;
    for (let n = 1; n <= doc.numPages && gathered <= maxDocumentChars; n++) {
      const text = await pageText(await doc.getPage(n));
      gathered += charCount(text);
      const trimmed = text.trim();
      if (trimmed !== "") pages.push(trimmed);
    }
    return pages.join("\n\n");
  } finally {
    await task.destroy().catch(() => {});
  }
}
