import { describe, expect, it } from "vitest";
import { fieldDirection, formatBytes, formatCount, formatDuration, interpolate, scriptDirection, textDirection } from "../src/format";

const FSI = "\u2068";
const PDI = "\u2069";

describe("formatBytes", () => {
  it.each([
    [0, 1, "0 B"],
    [-5, 1, "0 B"],
    [Number.NaN, 1, "0 B"],
    [undefined, 1, "0 B"],
    [1023, 1, "1023 B"],
    [1024, 1, "1 KB"],
    [1536, 1, "2 KB"],
    [1610612736, 1, "1.5 GB"],
    [17179869184, 0, "16 GB"],
    [2 ** 50, 1, "1024.0 TB"],
  ])("%s bytes (%s digits) → %s", (bytes, digits, text) => {
    expect(formatBytes(bytes as number, digits)).toBe(text);
  });
});

describe("formatDuration", () => {
  it.each([
    [75, "1:15"],
    [3725, "1:02:05"],
    [59.9, "0:59"],
    [0, "—"],
    [-3, "—"],
    [Infinity, "—"],
    [Number.NaN, "—"],
  ])("%s s → %s", (seconds, text) => {
    expect(formatDuration(seconds)).toBe(text);
  });
});

describe("formatCount", () => {
  it.each([
    [999, "999"],
    [1500, "1.5K"],
    [999_999, "1000.0K"],
    [1_000_000, "1.0M"],
  ])("%s → %s", (n, text) => {
    expect(formatCount(n)).toBe(text);
  });
});

describe("text direction", () => {
  it.each([
    ["123 + 4 = 127!", "auto"],
    ["ئابدۇ hello", "ltr"], // four Arabic-script letters, five Latin ones
    ["ئابد abcd", "ltr"], // a tie reads left to right
    ["ئۇيغۇرچە 2024 C:\\models", "rtl"],
    ["Ünïcödé", "ltr"],
  ])("textDirection(%j) = %s", (text, dir) => {
    expect(textDirection(text)).toBe(dir);
  });

  it.each([
    ["model.gguf", "ltr"],
    ["model ئ.gguf", "rtl"],
    ["", "ltr"],
  ])("scriptDirection(%j) = %s", (text, dir) => {
    expect(scriptDirection(text)).toBe(dir);
  });

  // A field reads in the interface's direction while it holds no letters, so that its placeholder does.
  it.each([
    ["", true, undefined, "rtl"],
    ["", false, undefined, "ltr"],
    ["  42 ", true, undefined, "rtl"],
    ["hello", true, undefined, "ltr"],
    ["سالام", false, undefined, "rtl"],
    ["", true, "ltr", "rtl"],
    ["qwen", true, "ltr", "ltr"],
    ["سالام", true, "ltr", "ltr"],
  ] as const)("fieldDirection(%j, rtl %s, typing %s) = %s", (text, rtl, typing, dir) => {
    expect(fieldDirection(text, rtl, typing)).toBe(dir);
  });
});

describe("interpolate", () => {
  it.each([
    ["{p}%", { p: 42 }, `${FSI}42${PDI}%`],
    ["{n} tokens", { n: 12 }, `${FSI}12${PDI} tokens`],
    ["Loading {model}…", { model: "ئۇيغۇر" }, "Loading ئۇيغۇر…"],
    ["Loading {model}…", { model: "Qwen3.5 4B" }, `Loading ${FSI}Qwen3.5 4B${PDI}…`],
    ["{a} and {a}", { a: "x" }, `${FSI}x${PDI} and ${FSI}x${PDI}`],
    ["{need} of {free}", { need: "1 GB" }, `${FSI}1 GB${PDI} of {free}`],
    ["{time} left", {}, "{time} left"],
  ])("%j with %j", (text, values, out) => {
    expect(interpolate(text, values)).toBe(out);
  });
});
