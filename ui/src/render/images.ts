// Pictures the user attaches, reduced to a JPEG data URL before they are kept or sent.
import { MAX_IMAGE_SIDE } from "./limits";

/** The size a picture is drawn at: only ever smaller, the longer side at most 1,536 pixels. */
export function scaledSize(width: number, height: number): { width: number; height: number } {
  const scale = Math.min(1, MAX_IMAGE_SIDE / Math.max(width, height));
  return { width: Math.round(width * scale), height: Math.round(height * scale) };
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
        const canvas = document.createElement("canvas");
        canvas.width = width;
        canvas.height = height;
        const context = canvas.getContext("2d");
        if (!context) throw new Error("E_IMAGE");
        context.fillStyle = "#fff";
        context.fillRect(0, 0, width, height);
        context.drawImage(image, 0, 0, width, height);
        resolve(canvas.toDataURL("image/jpeg", 0.9));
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
