// The pictures of stored messages come from `chat_get` as addresses that the shell serves from the chat file,
// so the page holds none of their bytes and draws each only when it comes into view. Pictures just attached
// stay data URLs until the chat is read again. The native side stores pictures as data URLs only: a message
// whose pictures are written again takes their bytes from their addresses first.
import type { Message } from "../types";

const STORED_PICTURE = "velmor://app/pictures/";

export function isStoredPicture(src: string): boolean {
  return src.startsWith(STORED_PICTURE);
}

function base64(bytes: Uint8Array): string {
  // In pieces: one call's arguments have a limit.
  const piece = 0x8000;
  let binary = "";
  for (let i = 0; i < bytes.length; i += piece) binary += String.fromCharCode(...bytes.subarray(i, i + piece));
  return btoa(binary);
}

/** The picture as a data URL: a stored one read from its address. Rejects with E_PICTURE when it is not there. */
export async function pictureData(src: string): Promise<string> {
  if (!isStoredPicture(src)) return src;
  let response: Response;
  try {
    response = await fetch(src);
  } catch {
    throw new Error("E_PICTURE");
  }
  const type = response.headers.get("Content-Type") ?? "";
  if (!response.ok || !type.startsWith("image/")) throw new Error("E_PICTURE");
  return `data:${type};base64,${base64(new Uint8Array(await response.arrayBuffer()))}`;
}

/** The message with its stored pictures as data URLs; the same message when it has none. */
export async function withPictureData(message: Message): Promise<Message> {
  const images = message.images;
  if (!images?.some(isStoredPicture)) return message;
  return { ...message, images: await Promise.all(images.map(pictureData)) };
}
