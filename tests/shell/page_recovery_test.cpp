/*
 * Tests the shell's handling of a page that ends. after_page_end keeps its history in a PageEnds
 * object and answers reload, or, when ends come too close together, asks whether to quit.
 * page_stopped_texts gives the texts for that question by language code, and interface_language
 * picks that language from the settings value or, when it is empty, from the system locale.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "shell/page_recovery.hpp"

namespace velmor {
namespace {

using namespace std::chrono_literals;

TEST(PageRecovery, TheThirdEndWithinAMinuteAsksInsteadOfReloading) {
  struct Case {
    const char* name;
    std::vector<std::chrono::seconds> ends;  // since the first
    // Each character is the expected answer to one end, in order, so "RRQ" means the third end
    // asks.
    std::string answers;                     // R: load the page again, Q: ask whether to quit
  };
  const Case cases[] = {
      {"one end", {0s}, "R"},
      {"two ends at once", {0s, 0s}, "RR"},
      {"three ends within a minute", {0s, 10s, 59s}, "RRQ"},
      {"each further end within the minute asks again", {0s, 1s, 2s, 3s}, "RRQQ"},
      {"an end a minute old no longer counts", {0s, 30s, 60s}, "RRR"},
      {"spaced out ends keep reloading", {0s, 40s, 80s, 120s, 160s}, "RRRRR"},
      {"a burst after a quiet spell", {0s, 100s, 101s, 102s}, "RRRQ"},
  };
  // Starting 1000 hours after the clock's zero point means that looking one minute back never
  // reaches before the zero point.
  const auto start = std::chrono::steady_clock::time_point{} + 1000h;
  for (const Case& c : cases) {
    // A fresh PageEnds for each case, so no history carries over between cases.
    PageEnds ends;
    std::string answers;
    for (auto at : c.ends) answers += after_page_end(ends, start + at) == AfterPageEnd::reload ? 'R' : 'Q';
    EXPECT_EQ(answers, c.answers) << c.name;
  }
}

TEST(PageRecovery, TheQuestionSpeaksTheSettingsLanguageElseEnglish) {
  const PageStoppedTexts& english = page_stopped_texts("en");
  EXPECT_STREQ(english.quit, "Quit");
  // Unknown codes fall back to English, and so do an empty code, an uppercase EN and a code with a
  // region. The comparison is by address, so they return the very same English table, not a copy.
  for (const char* other : {"", "fr", "EN", "ug-CN"}) EXPECT_EQ(&page_stopped_texts(other), &english) << other;
  std::vector<std::string> titles;
  for (const char* code : {"ug", "ar", "en", "tr"}) {
    const PageStoppedTexts& t = page_stopped_texts(code);
    // Of the four languages, only ug and ar are written right to left.
    EXPECT_EQ(t.rtl, std::string(code) == "ug" || std::string(code) == "ar") << code;
    titles.emplace_back(t.title);
  }
  std::sort(titles.begin(), titles.end());
  // After sorting, unique leaves no adjacent duplicates, which shows that the four titles are all
  // different.
  EXPECT_EQ(std::unique(titles.begin(), titles.end()), titles.end()) << "a language shows another's texts";
}

// Before the language is chosen the question follows the system's locale as the page does.
TEST(PageRecovery, TheQuestionIsAskedInThePagesLanguage) {
  struct Case {
    const char* setting;
    const char* locale;
    const char* language;
  };
  const Case cases[] = {
      {"en", "ar_EG.UTF-8", "en"}, {"tr", "C", "tr"},         {"", "ar_EG.UTF-8", "ar"}, {"", "TR_tr", "tr"},
      {"", "en_US.UTF-8", "ug"},   {"", "ug_CN", "ug"},       {"", "C", "ug"},           {"", "", "ug"},
  };
  // The setting wins over the locale whenever it is set. When it is empty, the locale's language
  // chooses ar or tr, with the case ignored as TR_tr shows. The other locales shown, including
  // English, C and an empty one, give ug.
  for (const Case& c : cases)
    EXPECT_EQ(interface_language(c.setting, c.locale), c.language) << c.setting << " / " << c.locale;
}

}  // namespace
}  // namespace velmor
