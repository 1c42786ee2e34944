// Words as a native reader met them on screen: texts that read wrongly, and numbers written two ways side by side.
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { act, render } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { dictionaries, type LangCode } from "../src/i18n";
import { flush, installFakeBridge } from "./fakeBridge";
import { settings } from "./fixtures";

type Tree = { [key: string]: string | string[] | Tree };
const all = (code: LangCode): string[] => {
  const walk = (tree: Tree): string[] =>
    Object.values(tree).flatMap((v) => (typeof v === "string" ? [v] : Array.isArray(v) ? v : walk(v)));
  return walk(dictionaries[code] as unknown as Tree);
};

describe("texts a reader asked for word for word", () => {
  it.each([
    ["ar", dictionaries.ar.chat.memoryStart, "لم يعد سياق النموذج يتّسع للرسائل السابقة؛ لذا يقرأ النموذج المحادثة من هنا."],
    ["ar", dictionaries.ar.settings.updateUnreadable, "تعذّر التحقق من التحديثات: معلومات التحديث على الخادم غير مقروءة."],
    ["ar", dictionaries.ar.tooLong.shorten.replace("{max}", "2,048"), "اختصر النص؛ أقصى ما يستطيع هذا النموذج قراءته دفعة واحدة 2,048 رمزًا."],
    ["ar", dictionaries.ar.models.importDone, "تمت إضافة {name}"],
    ["ar", dictionaries.ar.chat.stopped, "تم الإيقاف"],
    ["ar", dictionaries.ar.about.sent, "شكرًا لك! تم إرسال ملاحظاتك."],
    ["ar", dictionaries.ar.engine.exitedSignal, "توقف المحرك بالإشارة {signal}."],
    ["ar", dictionaries.ar.chat.contextEnd, "توقفت الإجابة عند نهاية سياق النموذج. اضغط «متابعة» لإكمالها؛ ستُترك بعض الرسائل الأقدم لإفساح المجال."],
    ["ar", dictionaries.ar.chat.answerUnsavedDiskFull, "لم تُحفظ هذه الإجابة لأن القرص ممتلئ، وهي موجودة في هذه النافذة فقط. انسخها، أو أفرغ بعض المساحة ثم أعد السؤال."],
    ["tr", dictionaries.tr.chat.answerUnsavedDiskFull, "Disk dolu olduğu için bu yanıt kaydedilmedi; yalnızca bu pencerede duruyor. Kopyalayın ya da yer açıp soruyu yeniden sorun."],
    ["ug", dictionaries.ug.chat.answerUnsavedDiskFull.split("؛ ")[1], "ئۇ پەقەت مۇشۇ كۆزنەكتە بار. ئۇنى كۆچۈرۈۋېلىڭ ياكى ئورۇن بوشىتىپ قايتا سوراڭ."],
  ])("%s: %s", (_code, text, wanted) => {
    expect(text).toBe(wanted);
  });
});

describe("what a text must no longer say", () => {
  it("ar: no damma on an alif's hamza, which the interface face draws where it vanishes", () => {
    expect(all("ar").filter((t) => t.includes("أُ"))).toEqual([]);
  });

  // Without its damma a form-IV passive after «أ» reads as "I …" («أضيف» "I add"): a passive says «تم …» instead.
  it("ar: no passive that reads as a first-person verb", () => {
    const firstPerson = /(?:^|[\s«(،؛])(?:أضيف|أنهي|أرسلت|أرفقت|ألغيت|أخرج|أزيل|أوقف|أعيد)(?=[\s.،؛:»)]|$)/;
    expect(all("ar").filter((t) => firstPerson.test(t))).toEqual([]);
  });

  it.each(["ug", "ar", "en", "tr"] as const)("%s: a stopped translation is measured against the original", (code) => {
    const original = { ug: "ئەسلى تېكىستتىن", ar: "من النص الأصلي", en: "than the original", tr: "özgün metinden" }[code];
    expect(dictionaries[code].translate.cut).toContain(original);
  });

  it.each(["ug", "ar", "en", "tr"] as const)("%s: after Ask again, shortening means editing the question", (code) => {
    const edit = { ug: "سوئالنى تەھرىرلەپ قىسقارتىڭ", ar: "عدّل السؤال لتختصره", en: "Edit the question to shorten it", tr: "Soruyu düzenleyip kısaltın" }[code];
    const again = dictionaries[code].tooLongAgain;
    expect([again.larger, again.shorten, again.unknown].filter((t) => !t.startsWith(edit))).toEqual([]);
  });

  it("tr: the Store's tab and its chip say «Önerilen» alike", () => {
    expect(dictionaries.tr.store.catalog).toBe(dictionaries.tr.tags.recommended);
  });

  it.each([
    ["ar", "gemma-4-e4b", /لكل غيغابايت/],
    ["tr", "gemma-4-e4b", /GB başına/],
  ] as const)("%s: the catalogue's %s is no calque of «per GB»", (code, id, calque) => {
    expect(dictionaries[code].catalog[id]).not.toMatch(calque);
  });

  it("ug: the context warning says the oldest messages are not read, not «put out»", () => {
    expect(dictionaries.ug.chat.contextFull).not.toMatch(/چىقىرىپ قويىدۇ/);
    expect(dictionaries.ug.chat.contextFull).toMatch(/ئوقۇمايدۇ|چىقىرىۋېتىدۇ/);
  });

  it("ug: an update line says «could not» once", () => {
    const { settings: s, network } = dictionaries.ug;
    const lines = [s.updateUnreadable, s.installFailed, ...[network.unreachable, network.stopped].map((why) => `${s.updateFailed} ${why}`)];
    // The suffix is -غىلى, -قىلى, -گىلى or -كىلى after the verb's last sound.
    expect(lines.filter((line) => (line.match(/[غقگك]ىلى بولمىدى/g) ?? []).length > 1)).toEqual([]);
  });

  it("tr: shortening names what is shortened, and «longer than» is «daha uzun»", () => {
    const tr = all("tr");
    expect(tr.filter((t) => /(?:^|[.;:] )Kısaltın/.test(t))).toEqual([]);
    expect(tr.filter((t) => /okuyabileceğinden uzun/.test(t))).toEqual([]);
  });
});

describe.each(["ar", "ug"] as const)("the context meter in %s", (lang) => {
  it.each([
    [1946, true],
    [900, false],
  ])("writes whole grouped numbers in its sentence at %s of 2,048 tokens, and keeps its short pill", async (used, warn) => {
    vi.resetModules();
    installFakeBridge({});
    const stores = await import("../src/state/stores");
    const { Composer } = await import("../src/components/chat/Composer");
    const { LanguageProvider } = await import("../src/i18n/context");
    stores.settingsStore.set(settings({ language: lang }));
    stores.engineStatusStore.set({ state: "ready", model: "m1", variant: "cpu", port: 1, vision: false, ctx: 2048, error: null, progress: 1, api: false });
    render(
      <LanguageProvider lang={lang}>
        <Composer chatId="c1" used={used} busy={false} anyBusy={false} ready vision={false} modelName="m1" />
      </LanguageProvider>,
    );
    await act(() => flush());
    const meter = document.querySelector(".ctx-meter") as HTMLElement;
    expect(meter.classList.contains("warn")).toBe(warn);
    expect(meter.title).toContain("2,048");
    expect(meter.title).toContain(used.toLocaleString("en"));
    expect(meter.title).not.toMatch(/K/);
    expect(meter.textContent).toMatch(/K$/);
  });
});

describe("the divider before what the model still reads", () => {
  it("is set in the language's small size, not a smaller one of its own", async () => {
    vi.resetModules();
    const { MemoryDivider } = await import("../src/components/chat/MemoryDivider");
    const { LanguageProvider } = await import("../src/i18n/context");
    render(
      <LanguageProvider lang="ug">
        <MemoryDivider />
      </LanguageProvider>,
    );
    expect(document.querySelector(".memory-start")!.classList.contains("small")).toBe(true);
    const css = readFileSync(join(__dirname, "..", "src", "styles", "chat.css"), "utf8");
    expect(/\n\.memory-start \{([^}]*)\}/.exec(css)![1]).not.toMatch(/font-size/);
  });
});
