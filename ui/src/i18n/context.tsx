import { createContext, useContext, useLayoutEffect, useMemo, type ReactNode } from "react";
import { dictionaries, isRtl, resolveLanguage, type Dict, type LangCode } from "./index";

export interface I18n {
  lang: LangCode;
  d: Dict;
  rtl: boolean;
}

// Before the provider has a language the page is Uyghur, right to left, as index.html declares.
const I18nContext = createContext<I18n>({ lang: "ug", d: dictionaries.ug, rtl: true });

/** Provides the dictionary of `lang` (English for a code without one) and sets the page's lang and dir. */
export function LanguageProvider({ lang, children }: { lang: string; children: ReactNode }) {
  const code = resolveLanguage(lang);
  const rtl = isRtl(code);
  const value = useMemo<I18n>(() => ({ lang: code, d: dictionaries[code], rtl }), [code, rtl]);
  useLayoutEffect(() => {
    const root = document.documentElement;
    root.setAttribute("lang", code);
    root.setAttribute("dir", rtl ? "rtl" : "ltr");
  }, [code, rtl]);
  return <I18nContext.Provider value={value}>{children}</I18nContext.Provider>;
}

export function useI18n(): I18n {
  return useContext(I18nContext);
}
