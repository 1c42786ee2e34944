// Names of the languages a model or a translation may use. Loaded with the model store and
// translate pages, not at start.
import type { LangCode } from "./index";

export const uyghurLanguageNames: Record<string, string> = {
  ug: "ئۇيغۇرچە",
  en: "ئىنگلىزچە",
  ar: "ئەرەبچە",
  tr: "تۈركچە",
  zh: "خەنزۇچە",
  ru: "رۇسچە",
  kk: "قازاقچە",
  uz: "ئۆزبېكچە",
  ky: "قىرغىزچە",
  fa: "پارسچە",
  ur: "ئوردۇچە",
  fr: "فىرانسۇزچە",
  de: "نېمىسچە",
  es: "ئىسپانچە",
  it: "ئىتالىيانچە",
  pt: "پورتۇگالچە",
  ja: "ياپونچە",
  ko: "كورېيەچە",
  hi: "ھىندىچە",
  id: "ھىندونېزىيەچە",
  ms: "مالايچە",
  mn: "موڭغۇلچە",
  bo: "تىبەتچە",
  th: "تايلاندچە",
  vi: "ۋيېتنامچە",
  he: "ئىبرانىيچە",
  pl: "پولەكچە",
  nl: "گوللاندىيەچە",
  uk: "ئۇكرائىنچە",
  bn: "بېنگالچە",
};

// Arabic names that the platform's language names get wrong.
const arabicNameOverrides: Record<string, string> = {
  kk: "الكازاخية",
  ms: "الملايوية",
};

const own = (table: Record<string, string>, code: string) => Object.prototype.hasOwnProperty.call(table, code);

/** The name of a language code in the interface language; the code itself when none is known. */
export function languageName(code: string, lang: LangCode | string): string {
  if (lang === "ug") return own(uyghurLanguageNames, code) ? uyghurLanguageNames[code] : code;
  if (lang === "ar" && own(arabicNameOverrides, code)) return arabicNameOverrides[code];
  try {
    return new Intl.DisplayNames([lang], { type: "language" }).of(code) || code;
  } catch {
    return code;
  }
}
