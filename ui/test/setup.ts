import { cleanup } from "@testing-library/react";
import { afterEach } from "vitest";

afterEach(() => {
  cleanup();
  delete window.__velmor;
  window.localStorage.clear();
  document.documentElement.removeAttribute("data-theme");
  document.documentElement.setAttribute("lang", "ug");
  document.documentElement.setAttribute("dir", "rtl");
});
