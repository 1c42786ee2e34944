import { render } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { chooseLanguage, dictionaries, errorParts, languages, resolveLanguage } from "../src/i18n";
import { LanguageProvider, useI18n } from "../src/i18n/context";
import { languageName } from "../src/i18n/languageNames";

const en = dictionaries.en;
const FSI = "\u2068";
const PDI = "\u2069";
const iso = (s: string) => `${FSI}${s}${PDI}`;

describe("failure texts", () => {
  const unknown = en.errors.unknown;
  // The sentence comes from the dictionary; the detail is the engine's or the system's own words.
  it.each([
    ["E_SPACE|1073741824|536870912", `Not enough disk space: ${iso("1 GB")} needed, ${iso("512 MB")} free. Choose another models folder in Settings.`, ""],
    ["E_ENGINE|500|boom", en.errors.E_ENGINE, "500|boom"],
    ["E_SPAWN|The system cannot find the file", en.errors.E_SPAWN, "The system cannot find the file"],
    ["E_SPAWN", en.errors.E_SPAWN, ""],
    ["E_NET|stalled", en.network.stopped, ""],
    ["E_PORT|8765", `Port ${iso("8765")} is already in use. Choose another port for the local API in Settings.`, ""],
    ["E_PORT", en.errors.E_PORT, ""],
    [
      "E_ENGINE_PORT|40123",
      `Another program took port ${iso("40123")} before the engine could use it. Load the model again; if this keeps happening, close the other program.`,
      "",
    ],
    ["E_ID", en.errors.E_ID, ""],
    // An answer whose engine ended by itself, as the core writes it now and as messages stored before say it.
    ["E_ENGINE_EXITED", en.errors.E_ENGINE_EXITED, ""],
    ["E_ENGINE_STOPPED", en.errors.E_ENGINE_EXITED, ""],
    ["E_SIGNATURE|bad key", en.errors.E_SIGNATURE, ""],
    ["E_ENGINE_UNPINNED", en.errors.E_ENGINE_UNPINNED, ""],
    // A failed write keeps the system's words; a full disk is said in the user's language alone.
    ["E_WRITE|Permission denied (os error 13)", en.errors.E_WRITE, "Permission denied (os error 13)"],
    ["E_WRITE", en.errors.E_WRITE, ""],
    ["E_WRITE|disk full|No space left on device (os error 28)", en.errors.diskFull, ""],
    // A folder scan that could not save the models it found: a full disk is said as such, another failure as the scan's.
    ["E_REGISTRY|E_WRITE|disk full|No space left on device (os error 28)", en.errors.diskFull, ""],
    ["E_REGISTRY|E_WRITE|Is a directory (os error 21)", en.errors.E_REGISTRY, ""],
    ["diskFull", unknown, "diskFull"],
    // Without a known code: the unknown-error sentence, the rejection's text kept as the detail.
    ["E_SOMETHING_NEW|x", unknown, "E_SOMETHING_NEW|x"],
    ["", unknown, ""],
    ["unknown", unknown, "unknown"],
    ["toString", unknown, "toString"],
    ["invalid args `path` for command `free_space`: missing", unknown, "invalid args `path` for command `free_space`: missing"],
    ["The application bridge is not available.", unknown, "The application bridge is not available."],
  ])("%j", (raw, sentence, detail) => {
    expect(errorParts(en, raw)).toEqual({ sentence, detail, coded: sentence !== unknown });
  });

  // One wording wherever a request failed: what the server answered, a connection never made, or one broken
  // off; the server's own text and the transfer's words stay out of it.
  it.each([
    ["E_NET|HTTP status 503", `The server answered with an error (${iso("503")}).`],
    ["E_NET|HTTP status 403", `The server answered with an error (${iso("403")}).`],
    ["E_NET|HTTP status 404", `The server answered with an error (${iso("404")}).`],
    ["E_NET|HTTP status 429", en.network.tooMany],
    ["E_NET|HTTP status 403|rate limited", en.network.tooMany],
    ["E_NET|unreachable: Could not resolve host: huggingface.co", en.network.unreachable],
    ["E_NET|unreachable: Proxy CONNECT aborted", en.network.unreachable],
    ["E_NET|interrupted: Recv failure: Connection reset by peer", en.network.stopped],
    ["E_NET|incomplete 5/10", en.network.stopped],
    ["E_NET|[json.exception.parse_error.101] syntax error", en.errors.E_NET],
    ["E_NET|timeout: no answer head within 60000 ms", en.errors.E_NET],
    ["E_NET", en.errors.E_NET],
  ])("network failure %j", (raw, sentence) => {
    expect(errorParts(en, raw)).toEqual({ sentence, detail: "", coded: true });
  });

  // Only a connection that could not be made sends the user to their own; a server's answer never does.
  it.each([
    ["ug", /ئىنتېرنېت/],
    ["ar", /الإنترنت/],
    ["en", /internet/i],
    ["tr", /[İi]nternet/],
  ] as const)("%s names the user's connection only when none could be made", (code, internet) => {
    const d = dictionaries[code];
    const sentence = (raw: string) => errorParts(d, raw).sentence;
    expect(sentence("E_NET|unreachable: Failed to connect to 127.0.0.1 port 9")).toMatch(internet);
    const others = [
      "E_NET|HTTP status 503",
      "E_NET|HTTP status 404",
      "E_NET|HTTP status 429",
      "E_NET|HTTP status 403|rate limited",
      "E_NET|interrupted: Empty reply from server",
      "E_NET|stalled",
      "E_NET|timeout: no answer head within 60000 ms",
    ];
    for (const raw of others) expect(sentence(raw), raw).not.toMatch(internet);
    // Too many requests is its own sentence, apart from the server's other errors.
    expect(sentence("E_NET|HTTP status 403|rate limited")).toBe(sentence("E_NET|HTTP status 429"));
    expect(sentence("E_NET|HTTP status 403|rate limited")).not.toBe(sentence("E_NET|HTTP status 403"));
  });

  // A 404 names its subject only where the request fetched a file; a search, a listing, a release check or a
  // sent note says what the server answered, so it never reads as if nothing was found or the note had been there.
  it.each([
    ["ug", "ھۆججەت مۇلازىمېتىردا تېپىلمىدى.", `مۇلازىمېتىر خاتالىق بىلەن جاۋاب بەردى (${iso("404")}).`],
    ["ar", "لم يعد الملف موجودًا على الخادم.", `ردّ الخادم بخطأ (${iso("404")}).`],
    ["en", "The file is no longer on the server.", `The server answered with an error (${iso("404")}).`],
    ["tr", "Dosya artık sunucuda yok.", `Sunucu bir hatayla yanıt verdi (${iso("404")}).`],
  ] as const)("%s: a 404 of a file download and of any other request", (code, file, other) => {
    const d = dictionaries[code];
    expect(errorParts(d, "E_NET|HTTP status 404", "file").sentence).toBe(file);
    expect(errorParts(d, "E_NET|HTTP status 404", "other").sentence).toBe(other);
    expect(errorParts(d, "E_NET|HTTP status 404").sentence).toBe(other);
    // Every other failure reads the same for both.
    for (const raw of ["E_NET|HTTP status 503", "E_NET|HTTP status 429", "E_NET|stalled", "E_NET|unreachable: x", "E_HASH"]) {
      expect(errorParts(d, raw, "file"), raw).toEqual(errorParts(d, raw, "other"));
    }
  });

  it("reads Error objects and other values", () => {
    expect(errorParts(en, new Error("E_OFFLINE"))).toMatchObject({ sentence: en.errors.E_OFFLINE, detail: "" });
    expect(errorParts(en, new Error(""))).toMatchObject({ sentence: unknown, detail: "" });
    expect(errorParts(en, 42)).toMatchObject({ sentence: unknown, detail: "42" });
    expect(errorParts(en, null)).toMatchObject({ sentence: unknown, detail: "null" });
  });

  // The API's port is the user's to change in Settings; a port the application chose for the engine is not.
  it.each(languages.map((l) => l.code))("%s sends only the API's port to its setting", (code) => {
    const d = dictionaries[code];
    const api = errorParts(d, "E_PORT|8765").sentence;
    expect(api).toContain("API");
    expect(api).toContain(d.nav.settings);
    const chosen = errorParts(d, "E_ENGINE_PORT|40123").sentence;
    expect(chosen).toContain(iso("40123"));
    expect(chosen).not.toContain("API");
    expect(chosen).not.toContain(d.nav.settings);
  });

  it("words the error in the dictionary it is given", () => {
    expect(errorParts(dictionaries.ug, "E_NOT_READY").sentence).toBe(dictionaries.ug.errors.E_NOT_READY);
    expect(errorParts(dictionaries.ar, "command x failed: y").sentence).toBe(dictionaries.ar.errors.unknown);
  });

  it("writes the sizes of a disk-space failure as the dictionary's language does", () => {
    const raw = "E_SPACE|5583457485|536870912";
    expect(errorParts(dictionaries.tr, raw).sentence).toContain(`${iso("5,2 GB")} gerekli, ${iso("512 MB")} boş`);
    expect(errorParts(dictionaries.ar, raw).sentence).toContain(`المطلوب ${iso("5.2 غيغابايت")} والمتاح ${iso("512 ميغابايت")}`);
  });
});

describe("choice of the interface language", () => {
  it.each([
    ["", "tr-TR", "tr"],
    ["", "ar-EG", "ar"],
    ["", "de-DE", "ug"],
    ["", "en-US", "ug"],
    ["", undefined, "ug"],
    ["", "TR", "tr"],
    ["en", "ar-SA", "en"],
    ["ug", "tr-TR", "ug"],
    ["fr", "tr-TR", "en"],
  ])("setting %j, navigator %j → %s", (setting, nav, lang) => {
    expect(resolveLanguage(chooseLanguage(setting, nav))).toBe(lang);
  });

  function Probe() {
    const { lang, rtl, d } = useI18n();
    return <span data-testid="probe">{`${lang}|${rtl}|${d.nav.chat}`}</span>;
  }

  it("sets the page's language and direction, and follows a change at once", () => {
    const view = render(
      <LanguageProvider lang="tr">
        <Probe />
      </LanguageProvider>,
    );
    expect(document.documentElement.getAttribute("lang")).toBe("tr");
    expect(document.documentElement.getAttribute("dir")).toBe("ltr");
    expect(view.getByTestId("probe").textContent).toBe("tr|false|Sohbet");

    view.rerender(
      <LanguageProvider lang="ar">
        <Probe />
      </LanguageProvider>,
    );
    expect(document.documentElement.getAttribute("lang")).toBe("ar");
    expect(document.documentElement.getAttribute("dir")).toBe("rtl");
    expect(view.getByTestId("probe").textContent).toBe("ar|true|المحادثة");

    view.rerender(
      <LanguageProvider lang="fr">
        <Probe />
      </LanguageProvider>,
    );
    expect(document.documentElement.getAttribute("lang")).toBe("en");
    expect(document.documentElement.getAttribute("dir")).toBe("ltr");
  });
});

describe("languageName", () => {
  it.each([
    ["zh", "ug", "خەنزۇچە"],
    // Outside the Uyghur table, the platform's Uyghur name.
    ["sv", "ug", "شىۋېدچە"],
    ["hu", "ug", "ۋېنگىرچە"],
    ["xx", "ug", "xx"],
    ["fr", "en", "French"],
    ["de", "tr", "Almanca"],
    ["kk", "ar", "الكازاخية"],
    ["ms", "ar", "الملايوية"],
  ])("%s in %s → %s", (code, lang, name) => {
    expect(languageName(code, lang)).toBe(name);
  });

  it("gives the code back when the platform cannot name it", () => {
    expect(languageName("not a code!", "en")).toBe("not a code!");
  });
});
