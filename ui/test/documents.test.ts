// Reading attached documents: real pdf.js (its Node build, with the worker run in-process) on
// PDFs made here, fflate on .docx archives made here, and text files of every kind.
import { strToU8 } from "fflate";
import { beforeAll, describe, expect, it, vi } from "vitest";
import type { LangCode } from "../src/format";
import { readDocument } from "../src/render/documents";
import { DOCX_XML_CAP, readDocxText } from "../src/render/docxText";
import { KEPT_COPIES, keepShownCopy, scaledSize, shownCopy, wholePicture } from "../src/render/images";
import { buildZip, deflatedRuns, documentXml, makeDocx, makePdf } from "./docFixtures";

vi.mock("pdfjs-dist", () => import("pdfjs-dist/legacy/build/pdf.mjs"));
vi.mock("pdfjs-dist/build/pdf.worker.min.mjs?url", () => ({ default: "in-process" }));

beforeAll(async () => {
  // pdf.js takes a worker module found here instead of starting a worker.
  // @ts-expect-error the worker module ships without type declarations
  const worker: unknown = await import("pdfjs-dist/legacy/build/pdf.worker.mjs");
  (globalThis as { pdfjsWorker?: unknown }).pdfjsWorker = worker;
});

type Part = string | Uint8Array;

function file(content: Part | Part[], name: string): File {
  return new File((Array.isArray(content) ? content : [content]) as BlobPart[], name);
}

async function failure(promise: Promise<unknown>): Promise<string> {
  try {
    await promise;
  } catch (e) {
    return e instanceof Error ? e.message : String(e);
  }
  return "resolved";
}

describe("readDocument", () => {
  it("reads a PDF by its extension in any case, page by page with a blank line between pages", async () => {
    const pdf = makePdf([["Hello world", "second line"], [], ["Page three"]]);
    await expect(readDocument(file(pdf, "notes.PDF"), "en")).resolves.toEqual({
      name: "notes.PDF",
      text: "Hello world\nsecond line\n\nPage three",
      truncated: false,
    });
  });

  it.each([
    ["a PDF without a text layer", () => makePdf([[], []]), "scan.pdf", "E_DOC_EMPTY"],
    ["a damaged PDF", () => strToU8("%PDF-1.4\nnot really a pdf"), "broken.pdf", "E_DOC_READ"],
    ["a .docx without word/document.xml", () => makeDocx(null), "empty.docx", "E_DOC_TYPE"],
    ["a .docx that is no ZIP archive", () => strToU8("plain text, not a zip"), "fake.docx", "E_DOC_READ"],
    ["a .docx with broken XML", () => makeDocx("<w:document><w:p>"), "bad.docx", "E_DOC_READ"],
    ["an old Word document", () => new Uint8Array([0xd0, 0xcf, 0x11, 0xe0, 0, 0, 0x41]), "old.doc", "E_DOC_TYPE"],
    ["a text file of blanks only", () => strToU8(" \r\n\t\n "), "blank.txt", "E_DOC_EMPTY"],
  ])("%s fails with its code", async (_, bytes, name, code) => {
    expect(await failure(readDocument(file(bytes(), name), "en"))).toBe(code);
  });

  it("reads a file without an extension as text and cleans up line ends and blank lines", async () => {
    const text = "\r\n  first\r\nsecond\r\n\r\n\r\n\r\nthird  \n\n\n";
    await expect(readDocument(file(text, "README"), "en")).resolves.toEqual({
      name: "README",
      text: "first\nsecond\n\nthird",
      truncated: false,
    });
  });

  it("cuts a long text to 200,000 characters and says so", async () => {
    const result = await readDocument(file("é".repeat(250_000), "long.md"), "en");
    expect(result.text).toBe("é".repeat(200_000));
    expect(result.truncated).toBe(true);
    const exact = await readDocument(file("x".repeat(200_000), "exact.txt"), "en");
    expect(exact.truncated).toBe(false);
  });

  it("reads a huge text file in slices without splitting characters, and still finds a late NUL", async () => {
    // 4-byte characters across 1 MiB slice boundaries.
    const emoji = await readDocument(file("😀".repeat(600_000), "big.log"), "en");
    expect(emoji.truncated).toBe(true);
    expect(emoji.text).toBe("😀".repeat(200_000));
    const binary = file(["a".repeat(3 * 1024 * 1024), new Uint8Array([0]), "tail"], "late-nul.txt");
    expect(await failure(readDocument(binary, "en"))).toBe("E_DOC_TYPE");
  });

  // Bytes as the editors of each system save them.
  const turkish = "Merhaba dünya, Türkçe şiir: ığüşöç İĞÜŞÖÇ";
  const arabic = "مرحبا بالعالم، هذا نص عربي";
  const utf16 = (text: string, bigEndian: boolean) => {
    const out = new Uint8Array(2 + text.length * 2);
    out.set(bigEndian ? [0xfe, 0xff] : [0xff, 0xfe]);
    for (let i = 0; i < text.length; i++) {
      const unit = text.charCodeAt(i);
      out.set(bigEndian ? [unit >> 8, unit & 0xff] : [unit & 0xff, unit >> 8], 2 + 2 * i);
    }
    return out;
  };
  // Windows-1254: ASCII, then ğ Ğ ı İ ş Ş in place of Latin-1's Icelandic letters; Windows-1256: the Arabic
  // letters of this text by their byte.
  const cp1254: Record<string, number> = { ü: 0xfc, ç: 0xe7, ş: 0xfe, ı: 0xfd, ğ: 0xf0, ö: 0xf6, İ: 0xdd, Ğ: 0xd0, Ü: 0xdc, Ş: 0xde, Ö: 0xd6, Ç: 0xc7 };
  const cp1256: Record<string, number> = { م: 0xe3, ر: 0xd1, ح: 0xcd, ب: 0xc8, ا: 0xc7, ل: 0xe1, ع: 0xda, "،": 0xa1, ه: 0xe5, ذ: 0xd0, ن: 0xe4, ص: 0xd5, ي: 0xed };
  const legacy = (text: string, table: Record<string, number>) =>
    Uint8Array.from(Array.from(text, (c) => (c.charCodeAt(0) < 0x80 ? c.charCodeAt(0) : table[c])));
  // Random bytes without a NUL, from a fixed seed.
  const noise = (length: number) => {
    const out = new Uint8Array(length);
    let seed = 78;
    for (let i = 0; i < length; i++) {
      seed = (seed * 1103515245 + 12345) >>> 0;
      out[i] = 1 + ((seed >>> 16) % 255);
    }
    return out;
  };

  it.each([
    ["UTF-16 LE with its mark", () => utf16(`${turkish}\r\n${arabic}`, false), "tr", `${turkish}\n${arabic}`],
    ["UTF-16 BE with its mark", () => utf16(`${arabic}\n😀`, true), "en", `${arabic}\n😀`],
    ["UTF-8 with its mark", () => new Uint8Array([0xef, 0xbb, 0xbf, ...strToU8(turkish)]), "ar", turkish],
    ["UTF-8 without a mark, in any language", () => strToU8(`${turkish} ${arabic} \ufffd`), "tr", `${turkish} ${arabic} \ufffd`],
    ["Windows-1254 under the Turkish interface", () => legacy(turkish, cp1254), "tr", turkish],
    ["Windows-1256 under the Arabic interface", () => legacy(arabic, cp1256), "ar", arabic],
    ["Windows-1256 under the Uyghur interface", () => legacy(arabic, cp1256), "ug", arabic],
  ])("reads %s", async (_, bytes, lang, text) => {
    const read = await readDocument(file(bytes(), "note.txt"), lang as LangCode);
    expect(read.text).toBe(text);
  });

  it.each([
    ["random bytes without a NUL", () => noise(298_000), "tr", "E_DOC_ENCODING"],
    ["a UTF-16 file cut in the middle of a character", () => utf16("abc", false).slice(0, 7), "en", "E_DOC_ENCODING"],
    ["bytes that are not UTF-8 after a UTF-8 mark", () => new Uint8Array([0xef, 0xbb, 0xbf, ...legacy(turkish, cp1254)]), "tr", "E_DOC_ENCODING"],
    ["a UTF-8 text with one stray byte, which a code page would turn into other letters", () => new Uint8Array([...strToU8("Türkçe şiir: ığüşöç"), 0xfd, ...strToU8(" dünya")]), "tr", "E_DOC_ENCODING"],
    ["a legacy text with control characters", () => new Uint8Array([...legacy(turkish, cp1254), 0x1b, 0x5b]), "tr", "E_DOC_ENCODING"],
  ])("refuses %s", async (_, bytes, lang, code) => {
    expect(await failure(readDocument(file(bytes(), "data.txt"), lang as LangCode))).toBe(code);
  });

  it("a read error becomes E_DOC_READ", async () => {
    const unreadable = {
      name: "gone.txt",
      size: 10,
      slice: () => new Blob([]),
      arrayBuffer: () => Promise.reject(new Error("NotReadableError")),
    } as unknown as File;
    unreadable.slice = () => ({ arrayBuffer: () => Promise.reject(new Error("NotReadableError")) }) as unknown as Blob;
    expect(await failure(readDocument(unreadable, "en"))).toBe("E_DOC_READ");
  });
});

describe("readDocxText", () => {
  it("builds each paragraph from its text, tabs and breaks, one line per paragraph", async () => {
    const xml = documentXml(
      `<w:p><w:pPr><w:tabs><w:tab w:val="left" w:pos="720"/></w:tabs></w:pPr>` +
        `<w:r><w:t>Hello</w:t></w:r><w:r><w:tab/><w:t xml:space="preserve">world </w:t></w:r></w:p>` +
        `<w:p/><w:p/><w:p/>` +
        `<w:p><w:r><w:t>line</w:t><w:br/><w:t>break</w:t></w:r><w:r><w:instrText>PAGE</w:instrText></w:r></w:p>` +
        `<w:p><w:r><w:t>ئۇيغۇرچە</w:t></w:r></w:p>`,
    );
    expect(await readDocxText(makeDocx(xml))).toBe("Hello\tworld \n\n\n\nline\nbreak\nئۇيغۇرچە");
    await expect(readDocument(file(makeDocx(xml), "letter.docx"), "en")).resolves.toMatchObject({
      text: "Hello\tworld \n\nline\nbreak\nئۇيغۇرچە",
    });
  });

  it("reads an archive written with data descriptors (sizes after the data)", async () => {
    const xml = documentXml("<w:p><w:r><w:t>streamed</w:t></w:r></w:p>");
    const zip = buildZip([
      { name: "[Content_Types].xml", data: strToU8("<Types/>"), descriptor: true },
      { name: "word/document.xml", data: strToU8(xml), descriptor: true },
    ]);
    expect(await readDocxText(zip)).toBe("streamed");
  });

  it("refuses a part that inflates beyond the cap, also when its headers claim less", async () => {
    const xml = documentXml(`<w:p><w:r><w:t>${"a".repeat(50_000)}</w:t></w:r></w:p>`);
    const honest = buildZip([{ name: "word/document.xml", data: strToU8(xml) }]);
    expect(await failure(readDocxText(honest, 10_000))).toBe("E_DOC_READ");
    const lying = buildZip([{ name: "word/document.xml", data: strToU8(xml), claimedSize: 100 }]);
    expect(await failure(readDocxText(lying, 10_000))).toBe("E_DOC_READ");
    expect(await readDocxText(honest, 100_000)).toHaveLength(50_000);
  });

  it("a zip bomb just past the default cap fails with E_DOC_READ through readDocument", { timeout: 60_000 }, async () => {
    // One paragraph of "a" repeated, under headers that claim 1,000 bytes. The stream is made run by run,
    // so the test's own work is the reader's: inflating up to the cap, where it must stop.
    const [before, after] = documentXml("<w:p><w:r><w:t>|</w:t></w:r></w:p>").split("|");
    const docx = (runs: number) =>
      file(buildZip([{ name: "word/document.xml", deflated: deflatedRuns(`${before}a`, runs, after), claimedSize: 1000 }]), "bomb.docx");
    // The same document at a readable size is read, so the bomb is refused for its size and nothing else.
    const small = await readDocument(docx(1000), "en");
    expect(small).toMatchObject({ text: "a".repeat(200_000), truncated: true });
    const bomb = docx(Math.ceil((DOCX_XML_CAP + 1024 * 1024) / 258));
    expect(bomb.size).toBeLessThan(1024 * 1024);
    expect(await failure(readDocument(bomb, "en"))).toBe("E_DOC_READ");
  });

  it("within the cap a long document is cut to 200,000 characters", async () => {
    const paragraphs = Array.from({ length: 300 }, (_, i) => `<w:p><w:r><w:t>${String(i % 10).repeat(999)}</w:t></w:r></w:p>`);
    const result = await readDocument(file(makeDocx(documentXml(paragraphs.join(""))), "book.docx"), "en");
    expect(result.truncated).toBe(true);
    expect(result.text).toHaveLength(200_000);
    expect(result.text.startsWith("0".repeat(999) + "\n" + "1".repeat(999))).toBe(true);
  });
});

describe("picture size", () => {
  it.each([
    [4000, 3000, 1536, 1152],
    [3000, 4000, 1152, 1536],
    [800, 600, 800, 600],
    [1536, 1536, 1536, 1536],
    [3073, 10, 1536, 5],
  ])("%s × %s is drawn at %s × %s", (w, h, width, height) => {
    expect(scaledSize(w, h)).toEqual({ width, height });
  });
});

describe("small copies of attached pictures", () => {
  it("are kept for the pictures attached last, the oldest forgotten with its whole picture", () => {
    const whole = (n: number) => `data:image/jpeg;base64,whole${n}`;
    const copy = (n: number) => `data:image/jpeg;base64,copy${n}`;
    for (let n = 0; n <= KEPT_COPIES; n++) keepShownCopy(whole(n), copy(n));
    expect(shownCopy(whole(0))).toBe(whole(0));
    expect(wholePicture(copy(0))).toBe(copy(0));
    for (const n of [1, KEPT_COPIES]) {
      expect(shownCopy(whole(n))).toBe(copy(n));
      expect(wholePicture(copy(n))).toBe(whole(n));
    }
  });
});
