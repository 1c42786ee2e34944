// Chats of photographs as a vision model's user makes them, for the end-to-end tests and the benchmarks.

// Page script answering `count` photograph-like JPEGs made by the page's own encoder: a sky-to-ground gradient
// under grain, which a JPEG cannot squeeze much, at the composer's size (about 400 KB each as data URLs).
export const PHOTOGRAPHS = `
  const [count] = arguments;
  const out = [];
  for (let n = 0; n < count; n++) {
    const canvas = document.createElement('canvas');
    canvas.width = 1280;
    canvas.height = 960;
    const g = canvas.getContext('2d');
    const pixels = g.createImageData(canvas.width, canvas.height);
    let seed = 7919 * (n + 1);
    const grain = () => ((seed = (seed * 1103515245 + 12345) & 0x7fffffff) % 43) - 21;
    for (let y = 0; y < canvas.height; y++) {
      for (let x = 0; x < canvas.width; x++) {
        const i = 4 * (y * canvas.width + x);
        const t = y / canvas.height;
        pixels.data[i] = 90 + 120 * t + 20 * Math.sin((x + 40 * n) / 60) + grain();
        pixels.data[i + 1] = 140 + 60 * (1 - t) + grain();
        pixels.data[i + 2] = 220 - 150 * t + 15 * Math.cos(y / 45) + grain();
        pixels.data[i + 3] = 255;
      }
    }
    g.putImageData(pixels, 0, 0);
    out.push(canvas.toDataURL("image/jpeg", 0.85));
  }
  done(out);`;

export function pictureChat(model, photographs, questions, perQuestion, { id = 'lakes', title = 'Lake photographs' } = {}) {
  const messages = [];
  for (let q = 0; q < questions; q++) {
    const images = Array.from({ length: perQuestion }, (_, i) => photographs[(q + i) % photographs.length]);
    const question = { id: `q${q}`, role: 'user', content: `Lake ${q}: which of these is the oldest?` };
    if (images.length > 0) question.images = images;
    messages.push(question);
    messages.push({ id: `a${q}`, role: 'assistant', content: `Answer ${q}: the third one.`, model });
  }
  return { id, title, model, created: 1, updated: 2, pinned: false, systemPrompt: null, messages };
}
