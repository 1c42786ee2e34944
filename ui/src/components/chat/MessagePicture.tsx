// A picture of a message, read once it comes near the list's view: a picture chat that opens reads and decodes
// the pictures the user sees, not all of them. Its box stands before the picture comes, so nothing moves as it
// arrives. (WebKit's own lazy loading is not used: a picture it holds back keeps the page's snapshot waiting.)
import { useEffect, useRef, useState } from "react";
import { flushSync } from "react-dom";
import { shownCopy, wholePicture } from "../../render/images";

// Read this far beyond the view, so that a picture scrolled to is there when it shows.
const NEAR_VIEW_PX = 600;

// One observer for each scrolling list; what each picture waiting in it does once it comes near.
const observers = new WeakMap<Element, IntersectionObserver>();
const waiting = new Map<Element, () => void>();

function nearViewOf(list: Element | null): IntersectionObserver {
  const known = list && observers.get(list);
  if (known) return known;
  const observer = new IntersectionObserver(
    (entries) => {
      for (const entry of entries) {
        if (!entry.isIntersecting) continue;
        observer.unobserve(entry.target);
        waiting.get(entry.target)?.();
        waiting.delete(entry.target);
      }
    },
    { root: list, rootMargin: `${NEAR_VIEW_PX}px 0px` },
  );
  if (list) observers.set(list, observer);
  return observer;
}

// While a chat is made ready for paper, which has no view to come near, every picture is read.
let everyPicture = false;
if (typeof window !== "undefined") window.addEventListener("afterprint", () => (everyPicture = false));

/** Reads every picture the page draws, and settles once each has come or failed. */
export async function readEveryPicture(): Promise<void> {
  everyPicture = true;
  flushSync(() => {
    for (const show of waiting.values()) show();
  });
  waiting.clear();
  const pictures = Array.from(document.querySelectorAll<HTMLImageElement>(".msg-pic img"));
  // Paper gets the whole pictures, not their small copies drawn on screen.
  for (const img of pictures) {
    const drawn = img.getAttribute("src") ?? "";
    const whole = wholePicture(drawn);
    if (whole !== drawn) img.setAttribute("src", whole);
  }
  await Promise.all(
    pictures.map((img) =>
      img.complete
        ? undefined
        : new Promise<void>((done) => {
            img.addEventListener("load", () => done(), { once: true });
            img.addEventListener("error", () => done(), { once: true });
          }),
    ),
  );
}

export function MessagePicture({ src }: { src: string }) {
  const box = useRef<HTMLSpanElement>(null);
  const [near, setNear] = useState(() => everyPicture || typeof IntersectionObserver !== "function");
  useEffect(() => {
    const element = box.current;
    if (near || !element) return;
    const observer = nearViewOf(element.closest(".messages"));
    waiting.set(element, () => setNear(true));
    observer.observe(element);
    return () => {
      waiting.delete(element);
      observer.unobserve(element);
    };
  }, [near]);
  return (
    <span className="msg-pic" ref={box}>
      {near ? <img className="msg-img" src={shownCopy(src)} alt="" decoding="async" /> : null}
    </span>
  );
}
