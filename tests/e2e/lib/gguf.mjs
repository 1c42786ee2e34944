// Model files for the end-to-end tests: small GGUF headers (the application reads only the key-value
// metadata), and large files of an exact size made on the fly from a header and a numbered pattern, so a
// download of hundreds of megabytes needs no memory and can be checked byte for byte afterwards.
import { open, writeFile } from 'node:fs/promises';

const TYPE_U32 = 4;
const TYPE_STRING = 8;

function u32(v) {
  const b = Buffer.alloc(4);
  b.writeUInt32LE(v);
  return b;
}

function u64(v) {
  const b = Buffer.alloc(8);
  b.writeBigUInt64LE(BigInt(v));
  return b;
}

function gstr(text) {
  const bytes = Buffer.from(text, 'utf8');
  return Buffer.concat([u64(bytes.length), bytes]);
}

/** A GGUF (version 3, no tensors) holding the pairs: [key, value], strings or unsigned 32-bit numbers. */
export function ggufBytes(pairs) {
  const parts = [u32(0x46554747), u32(3), u64(0), u64(pairs.length)];
  for (const [key, value] of pairs) {
    parts.push(gstr(key));
    if (typeof value === 'number') parts.push(u32(TYPE_U32), u32(value));
    else parts.push(u32(TYPE_STRING), gstr(value));
  }
  return Buffer.concat(parts);
}

/** A model header: architecture, name, size label and the architecture's trained context. */
export function modelHeader({ arch = 'llama', name = '', sizeLabel = '', ctx = 4096 } = {}) {
  const pairs = [['general.architecture', arch]];
  if (name) pairs.push(['general.name', name]);
  if (sizeLabel) pairs.push(['general.size_label', sizeLabel]);
  pairs.push([`${arch}.context_length`, ctx]);
  return ggufBytes(pairs);
}

export function projectorHeader() {
  return ggufBytes([
    ['general.architecture', 'clip'],
    ['general.type', 'mmproj'],
  ]);
}

const BLOCK = 65536;
const BASE_BLOCK = (() => {
  const b = Buffer.alloc(BLOCK);
  for (let i = 0; i < BLOCK; i++) b[i] = (i * 131 + (i >> 8) * 7) & 0xff;
  return b;
})();

/**
 * A file of `size` bytes: `header`, then 64 KiB blocks of a fixed pattern each stamped with its block
 * number, so bytes written at a wrong offset or twice do not compare equal.
 */
export function patternFile(size, header) {
  if (size < header.length) throw new Error('patternFile: the header is longer than the file');
  const blockAt = (index) => {
    const b = Buffer.from(BASE_BLOCK);
    b.writeBigUInt64LE(BigInt(index), 0);
    if (index === 0) header.copy(b, 0);
    return b;
  };
  return {
    size,
    /** The bytes [start, start + length). */
    read(start, length) {
      const out = Buffer.alloc(length);
      let done = 0;
      while (done < length) {
        const at = start + done;
        const index = Math.floor(at / BLOCK);
        const offset = at % BLOCK;
        const n = Math.min(BLOCK - offset, length - done);
        const block = blockAt(index);
        // The header may run past the first block only in tiny files; it is never that long here.
        block.copy(out, done, offset, offset + n);
        done += n;
      }
      return out;
    },
  };
}

/** A file held in memory, in the same shape as `patternFile`. */
export function bytesFile(bytes) {
  return { size: bytes.length, read: (start, length) => bytes.subarray(start, start + length) };
}

/** Whether the file on disk holds exactly the bytes of `file`; read in blocks, never whole. */
export async function sameBytes(path, file) {
  const handle = await open(path, 'r');
  try {
    const { size } = await handle.stat();
    if (size !== file.size) return false;
    const buffer = Buffer.alloc(4 * BLOCK);
    for (let at = 0; at < size; at += buffer.length) {
      const n = Math.min(buffer.length, size - at);
      const { bytesRead } = await handle.read(buffer, 0, n, at);
      if (bytesRead !== n || !buffer.subarray(0, n).equals(file.read(at, n))) return false;
    }
    return true;
  } finally {
    await handle.close();
  }
}

/** Writes a small model file (header only) and answers its path. */
export async function writeModel(path, options) {
  await writeFile(path, modelHeader(options));
  return path;
}
