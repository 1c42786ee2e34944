// Text of a Word .docx file: the paragraphs of its word/document.xml.
const DOCUMENT_PART = "word/document.xml";

/**
 * The most bytes word/document.xml may inflate to. Far more than 200,000 characters of text ever
 * need, even with heavy formatting; a file beyond it (a "zip bomb" or a lying header) is refused
 * while it inflates, before it can exhaust the page.
 */
export const DOCX_XML_CAP = 64 * 1024 * 1024;

// The compressed bytes are fed in small slices so that the inflated size is checked often.
const FEED_BYTES = 16 * 1024;

type Fflate = typeof import("fflate");
let fflateModule: Promise<Fflate> | null = null;

function loadFflate(): Promise<Fflate> {
  if (!fflateModule) {
    fflateModule = import("fflate").catch((e) => {
      fflateModule = null;
      throw e;
    });
  }
  return fflateModule;
}

/** Inflates the one entry, refusing it as soon as it grows beyond `cap`. */
function inflateEntry(z: Fflate, bytes: Uint8Array, cap: number): Uint8Array {
  const parts: Uint8Array[] = [];
  let total = 0;
  let failed = false;
  let finished = false;
  let found = false;
  const unzip = new z.Unzip((file) => {
    if (file.name !== DOCUMENT_PART || found) return;
    found = true;
    file.ondata = (err, chunk, final) => {
      if (failed) return;
      if (err) {
        failed = true;
        return;
      }
      total += chunk.length;
      if (total > cap) {
        failed = true;
        file.terminate();
        return;
      }
      parts.push(chunk);
      if (final) finished = true;
    };
    file.start();
  });
  unzip.register(z.UnzipInflate);
  for (let at = 0; at < bytes.length && !failed && !finished; at += FEED_BYTES) {
    const end = Math.min(bytes.length, at + FEED_BYTES);
    unzip.push(bytes.subarray(at, end), end === bytes.length);
  }
  if (failed || !finished) throw new Error("E_DOC_READ");
  const out = new Uint8Array(total);
  let at = 0;
  for (const part of parts) {
    out.set(part, at);
    at += part.length;
  }
  return out;
}

function paragraphText(p: Element): string {
  let text = "";
  for (const el of Array.from(p.getElementsByTagName("*"))) {
    switch (el.nodeName) {
      case "w:t":
        text += el.textContent ?? "";
        break;
      case "w:tab":
        // Tab stops defined in the paragraph's properties (w:tabs) are layout, not text.
        if (el.parentElement?.nodeName !== "w:tabs") text += "\t";
        break;
      case "w:br":
        text += "\n";
        break;
    }
  }
  return text;
}

/** Paragraph texts joined with line feeds; E_DOC_TYPE without word/document.xml. */
export async function readDocxText(bytes: Uint8Array, cap = DOCX_XML_CAP): Promise<string> {
  const z = await loadFflate();
  // A listing pass: refuses what is no ZIP archive and finds the part without inflating anything.
  let declared: number | null = null;
  z.unzipSync(bytes, {
    filter: (info) => {
      if (info.name === DOCUMENT_PART) declared = info.originalSize;
      return false;
    },
  });
  if (declared === null) throw new Error("E_DOC_TYPE");
  if (declared > cap) throw new Error("E_DOC_READ");

  const xml = z.strFromU8(inflateEntry(z, bytes, cap));
  const doc = new DOMParser().parseFromString(xml, "application/xml");
  if (doc.getElementsByTagName("parsererror").length > 0) throw new Error("E_DOC_READ");
  const paragraphs = Array.from(doc.getElementsByTagName("w:p"), paragraphText);
  return paragraphs.join("\n");
}
