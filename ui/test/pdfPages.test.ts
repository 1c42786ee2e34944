// How far readPdfText reads, against a stand-in for pdf.js that counts the pages asked for.
import { describe, expect, it, vi } from "vitest";

const pages = vi.hoisted(() => ({ texts: [] as string[], asked: [] as number[], destroyed: 0, failAt: 0 }));

vi.mock("pdfjs-dist/build/pdf.worker.min.mjs?url", () => ({ default: "/assets/pdf.worker.mjs" }));
vi.mock("pdfjs-dist", () => ({
  GlobalWorkerOptions: { workerSrc: "" },
  VerbosityLevel: { ERRORS: 0 },
  getDocument: (options: Record<string, unknown>) => {
    expect(options).toMatchObject({ useWasm: false, isEvalSupported: false });
    return {
      promise: Promise.resolve({
        numPages: pages.texts.length,
        getPage: async (n: number) => {
          pages.asked.push(n);
          if (n === pages.failAt) throw new Error("broken page");
          const text = pages.texts[n - 1];
          // The text arrives in two chunks, as pdf.js streams it.
          const chunks = [{ items: [{ str: text, hasEOL: false }] }, { items: [{ type: "beginMarkedContent" }] }];
          return {
            streamTextContent: () => ({
              getReader: () => ({
                read: async () => (chunks.length > 0 ? { value: chunks.shift(), done: false } : { value: undefined, done: true }),
              }),
            }),
          };
        },
      }),
      destroy: async () => {
        pages.destroyed++;
      },
    };
  },
}));

import { readPdfText } from "../src/render/pdfText";

describe("readPdfText", () => {
  it("stops after the page that passes 200,000 characters, read whole", async () => {
    Object.assign(pages, { texts: ["a".repeat(150_000), " " + "b".repeat(99_999), "c"], asked: [], destroyed: 0, failAt: 0 });
    const text = await readPdfText(new Uint8Array([1]));
    expect(pages.asked).toEqual([1, 2]);
    expect(text).toBe("a".repeat(150_000) + "\n\n" + "b".repeat(99_999));
    expect(pages.destroyed).toBe(1);
  });

  it("reads on while exactly 200,000 characters have been gathered", async () => {
    Object.assign(pages, { texts: ["a".repeat(200_000), "b", "c"], asked: [], destroyed: 0, failAt: 0 });
    await readPdfText(new Uint8Array([1]));
    expect(pages.asked).toEqual([1, 2]);
  });

  it("destroys the loading task when a page fails", async () => {
    Object.assign(pages, { texts: ["a", "b"], asked: [], destroyed: 0, failAt: 2 });
    await expect(readPdfText(new Uint8Array([1]))).rejects.toThrow("broken page");
    expect(pages.destroyed).toBe(1);
  });
});
