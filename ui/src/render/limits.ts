/** The most characters of document text a message keeps. */
export const maxDocumentChars = 200_000;

/** The longer side of an attached picture, in pixels, at most. */
export const MAX_IMAGE_SIDE = 1536;

/** The most pictures and documents one message carries. */
export const MAX_IMAGES = 6;
export const MAX_DOCUMENTS = 5;
