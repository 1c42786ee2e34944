// Pictures the user attaches, reduced to a JPEG data URL before they are kept or sent.
import { MAX_IMAGE_SIDE } from "./limits";

/** The size a picture is drawn at: only ever smaller, the longer side at most 1,536 pixels. */
export function scaledSize(width: number, height: number): { width: number; height: number } {
  const scale = Math.min(1, MAX_IMAGE_SIDE / Math.max(width, height));
  return { width: Math.round(width * scale), height: Math.round(height * scale) };
}

// The largest box a picture is drawn in on screen (a message's, 220 × 165), at twice its size for dense screens.
const SHOWN_WIDTH = 440;
const SHOWN_HEIGHT = 330;

// Small copies of the pictures attached in this session, by their data URL, drawn in their place: a photograph
// decoded at full size to fill a small box held the page up as a question of six of them was shown.
const shownCopies = new Map<string, string>();

// The pictures by their small copies, for paper, which gets the whole picture.
const wholeOfCopies = new Map<string, string>();

// Copies are kept for the pictures attached last only: each one holds its whole picture, hundreds of kilobytes,
// which a long session of photographs would otherwise keep to its end.
export const KEPT_COPIES = 60;

/** Keeps `copy` as what is drawn for `whole`, forgetting the oldest copy past `KEPT_COPIES`. */
export function keepShownCopy(whole: string, copy: string): void {
  shownCopies.set(whole, copy);
  wholeOfCopies.set(copy, whole);
  for (const [oldWhole, oldCopy] of shownCopies) {
    if (shownCopies.size <= KEPT_COPIES) break;
    shownCopies.delete(oldWhole);
    wholeOfCopies.delete(oldCopy);
  }
}

/** What to draw for a picture: its small copy when it was attached in this session, else itself. */
export function shownCopy(src: string): string {
  return shownCopies.get(src) ?? src;
}

/** The whole picture of what is drawn: the picture a small copy stands for, else what is drawn itself. */
export function wholePicture(drawn: string): string {
  return wholeOfCopies.get(drawn) ?? drawn;
}

function jpegOf(image: CanvasImageSource, width: number, height: number, quality: number): string {
  const canvas = document.createElement("canvas");
  canvas.width = width;
  canvas.height = height;
  const context = canvas.getContext("2d");
  if (!context) throw new Error("E_IMAGE");
  context.fillStyle = "#fff";
  context.fillRect(0, 0, width, height);
  context.drawImage(image, 0, 0, width, height);
  return canvas.toDataURL("image/jpeg", quality);
}

/** A picture file as a JPEG data URL (quality 0.9, transparency on white); rejects when it cannot be decoded. */
export function scaleImage(file: Blob): Promise<string> {
  return new Promise<string>((resolve, reject) => {
    const url = URL.createObjectURL(file);
    const image = new Image();
    image.onload = () => {
      URL.revokeObjectURL(url);
      try {
        if (!(image.naturalWidth > 0 && image.naturalHeight > 0)) throw new Error("E_IMAGE");
        const { width, height } = scaledSize(image.naturalWidth, image.naturalHeight);
        const scaled = jpegOf(image, width, height, 0.9);
        const shown = Math.min(1, SHOWN_WIDTH / width, SHOWN_HEIGHT / height);
        if (shown < 1) {
          const copy = jpegOf(image, Math.max(1, Math.round(width * shown)), Math.max(1, Math.round(height * shown)), 0.85);
          keepShownCopy(scaled, copy);
        }
        resolve(scaled);
      } catch (e) {
        reject(e);
      }
    };
    image.onerror = () => {
      URL.revokeObjectURL(url);
      reject(new Error("E_IMAGE"));
    };
    image.src = url;
  });
}
