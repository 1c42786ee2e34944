// A picture of a message, read once it comes near the list's view: a picture chat that opens reads and decodes
// the pictures the user sees, not all of them. Its box stands before the picture comes, so nothing moves as it
// arrives. (WebKit's own lazy loading is not used: a picture it holds back keeps the page's snapshot waiting.)
import { useEffect, useRef, useState } from "react";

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

export function MessagePicture({ src }: { src: string }) {
  const box = useRef<HTMLSpanElement>(null);
  const [near, setNear] = useState(() => typeof IntersectionObserver !== "function");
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
      {near ? <img className="msg-img" src={src} alt="" decoding="async" /> : null}
    </span>
  );
}
