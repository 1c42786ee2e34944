// Small documents made by the tests themselves: text PDFs, .docx archives and hand-built ZIPs.
import { deflateSync, strToU8, zipSync } from "fflate";

/** A PDF whose pages show the given lines in Helvetica; a page without lines has no text layer. */
export function makePdf(pages: string[][]): Uint8Array {
  const objects: string[] = [];
  objects.push("<< /Type /Catalog /Pages 2 0 R >>");
  const kids = pages.map((_, i) => `${4 + i * 2} 0 R`).join(" ");
  objects.push(`<< /Type /Pages /Kids [${kids}] /Count ${pages.length} >>`);
  objects.push("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  pages.forEach((lines, i) => {
    const content = lines.map((line, j) => `BT /F1 12 Tf 72 ${720 - j * 20} Td (${line}) Tj ET`).join("\n");
    objects.push(
      `<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> /Contents ${5 + i * 2} 0 R >>`,
    );
    objects.push(`<< /Length ${content.length} >>\nstream\n${content}\nendstream`);
  });
  let out = "%PDF-1.4\n";
  const offsets: number[] = [];
  objects.forEach((body, i) => {
    offsets.push(out.length);
    out += `${i + 1} 0 obj\n${body}\nendobj\n`;
  });
  const xref = out.length;
  out += `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n`;
  out += offsets.map((o) => `${String(o).padStart(10, "0")} 00000 n \n`).join("");
  out += `trailer\n<< /Size ${objects.length + 1} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  return strToU8(out);
}

const W = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";

export function documentXml(body: string): string {
  return `<?xml version="1.0" encoding="UTF-8" standalone="yes"?><w:document xmlns:w="${W}"><w:body>${body}</w:body></w:document>`;
}

/** A .docx archive holding word/document.xml (or not) beside the usual content-types part. */
export function makeDocx(xml: string | null): Uint8Array {
  const files: Record<string, Uint8Array> = { "[Content_Types].xml": strToU8("<Types/>") };
  if (xml !== null) files["word/document.xml"] = strToU8(xml);
  return zipSync(files, { level: 6 });
}

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});

function crc32(data: Uint8Array): number {
  let crc = ~0;
  for (let i = 0; i < data.length; i++) crc = CRC_TABLE[(crc ^ data[i]) & 0xff] ^ (crc >>> 8);
  return ~crc >>> 0;
}

/**
 * A raw deflate stream, written with the fixed Huffman codes, that inflates to `head`, then `runs` × 258
 * more copies of head's last character, then `tail`. Each run costs 13 bits, so a stream of hundreds of
 * megabytes is made in milliseconds without ever holding what it inflates to. ASCII text only.
 */
export function deflatedRuns(head: string, runs: number, tail: string): Uint8Array {
  const out = new Uint8Array(Math.ceil((3 + 8 * (head.length + tail.length) + 13 * runs + 7) / 8));
  let bit = 0;
  // Huffman codes go into the stream from their highest bit; header fields would go from their lowest.
  const code = (value: number, length: number) => {
    for (let i = length - 1; i >= 0; i--, bit++) out[bit >> 3] |= ((value >> i) & 1) << (bit & 7);
  };
  const literals = (text: string) => {
    for (const c of text) {
      const byte = c.charCodeAt(0);
      if (byte > 0x7f) throw new Error("deflatedRuns writes ASCII only");
      code(0x30 + byte, 8);
    }
  };
  code(0b110, 3); // the only block (BFINAL 1), fixed codes (BTYPE 01): bits 1, 1, 0
  literals(head);
  for (let i = 0; i < runs; i++) code((0b11000101 << 5) | 0, 13); // length 258 (symbol 285), distance 1
  literals(tail);
  code(0, 7); // end of block
  return out;
}

interface ZipEntryBase {
  name: string;
  /** Sizes and checksum after the data (as streaming writers do) instead of in the local header. */
  descriptor?: boolean;
  /** The uncompressed size the headers claim, when it should differ from the real one. */
  claimedSize?: number;
}

/**
 * An entry given by its data, or by a deflate stream too large to inflate here: its headers then carry
 * the claimed size and a zero checksum (the readers under test never get to check it).
 */
export type ZipEntry = ZipEntryBase & ({ data: Uint8Array } | { deflated: Uint8Array; claimedSize: number });

/** A deflated ZIP archive built by hand, so that its headers can say what a test needs. */
export function buildZip(entries: ZipEntry[]): Uint8Array {
  const chunks: Uint8Array[] = [];
  const central: Uint8Array[] = [];
  let offset = 0;
  const push = (bytes: Uint8Array) => {
    chunks.push(bytes);
    offset += bytes.length;
  };
  for (const entry of entries) {
    const name = strToU8(entry.name);
    const packed = "deflated" in entry ? entry.deflated : deflateSync(entry.data);
    const crc = "deflated" in entry ? 0 : crc32(entry.data);
    const size = "deflated" in entry ? entry.claimedSize : (entry.claimedSize ?? entry.data.length);
    const flags = entry.descriptor ? 8 : 0;
    const localAt = offset;
    const local = new DataView(new ArrayBuffer(30));
    local.setUint32(0, 0x04034b50, true);
    local.setUint16(4, 20, true);
    local.setUint16(6, flags, true);
    local.setUint16(8, 8, true);
    if (!entry.descriptor) {
      local.setUint32(14, crc, true);
      local.setUint32(18, packed.length, true);
      local.setUint32(22, size, true);
    }
    local.setUint16(26, name.length, true);
    push(new Uint8Array(local.buffer));
    push(name);
    push(packed);
    if (entry.descriptor) {
      const dd = new DataView(new ArrayBuffer(16));
      dd.setUint32(0, 0x08074b50, true);
      dd.setUint32(4, crc, true);
      dd.setUint32(8, packed.length, true);
      dd.setUint32(12, size, true);
      push(new Uint8Array(dd.buffer));
    }
    const header = new DataView(new ArrayBuffer(46));
    header.setUint32(0, 0x02014b50, true);
    header.setUint16(4, 20, true);
    header.setUint16(6, 20, true);
    header.setUint16(8, flags, true);
    header.setUint16(10, 8, true);
    header.setUint32(16, crc, true);
    header.setUint32(20, packed.length, true);
    header.setUint32(24, size, true);
    header.setUint16(28, name.length, true);
    header.setUint32(42, localAt, true);
    central.push(new Uint8Array(header.buffer), name);
  }
  const centralAt = offset;
  for (const part of central) push(part);
  const end = new DataView(new ArrayBuffer(22));
  end.setUint32(0, 0x06054b50, true);
  end.setUint16(8, entries.length, true);
  end.setUint16(10, entries.length, true);
  end.setUint32(12, offset - centralAt, true);
  end.setUint32(16, centralAt, true);
  push(new Uint8Array(end.buffer));
  const out = new Uint8Array(offset);
  let at = 0;
  for (const c of chunks) {
    out.set(c, at);
    at += c.length;
  }
  return out;
}
