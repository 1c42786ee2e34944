"""Ends each text run that closes on a combining mark with an empty glyph: close_final_marks.py IN OUT.

The web view (WebKitGTK) sets a whole shaped run off by the vertical offset of the first glyph it draws. In a
right-to-left run that glyph is the last one in logical order, and a word that ends on a mark puts the mark
there, lifted or lowered to its base: «أولًا» (the fathatan on the lam-alef ligature) came out a quarter of an
em above the line. An empty glyph after such a mark is drawn first instead, at the run's origin; HarfBuzz
positions everything else as before.
"""

import sys

from fontTools.otlLib.builder import buildCoverage, buildLookup, buildMultipleSubstSubtable
from fontTools.ttLib import TTFont
from fontTools.ttLib.tables import otTables as ot

MARK_CLASS = 3
ZERO_WIDTH_SPACE = 0x200B
# Required contextual alternates: applied after the Arabic forms and ligatures, and on by default.
FEATURE = "rclt"


def empty_glyph(font):
    """The face's own zero-width space: no advance, no outline, and the web view draws it at the origin."""
    name = font.getBestCmap().get(ZERO_WIDTH_SPACE)
    if name is None or font["hmtx"][name][0] != 0 or font["glyf"][name].numberOfContours != 0:
        raise SystemExit(f"{font.reader.file.name}: no empty zero-width glyph for U+200B")
    return name


def chain_rule(font, marks, lookahead, lookups):
    """A mark, optionally followed by any of `lookahead`, running `lookups` on it."""
    rule = ot.ChainContextSubst()
    rule.Format = 3
    rule.BacktrackGlyphCount = 0
    rule.BacktrackCoverage = []
    rule.InputGlyphCount = 1
    rule.InputCoverage = [buildCoverage(marks, font.getReverseGlyphMap())]
    rule.LookAheadGlyphCount = len(lookahead)
    rule.LookAheadCoverage = [buildCoverage(glyphs, font.getReverseGlyphMap()) for glyphs in lookahead]
    rule.SubstCount = len(lookups)
    rule.SubstLookupRecord = []
    for index in lookups:
        record = ot.SubstLookupRecord()
        record.SequenceIndex = 0
        record.LookupListIndex = index
        rule.SubstLookupRecord.append(record)
    return rule


def close_final_marks(font):
    gsub = font["GSUB"].table
    # Feature variations point at feature records by index too; only the language systems' are renumbered.
    if getattr(gsub, "FeatureVariations", None) is not None:
        raise SystemExit(f"{font.reader.file.name}: its substitutions have feature variations, which this script "
                         "cannot renumber")
    glyph_classes = font["GDEF"].table.GlyphClassDef.classDefs
    marks = sorted((g for g, c in glyph_classes.items() if c == MARK_CLASS), key=font.getGlyphID)
    blank = empty_glyph(font)

    lookups = gsub.LookupList.Lookup
    lookups.append(buildLookup([buildMultipleSubstSubtable({mark: [mark, blank] for mark in marks})]))
    # A mark followed by any glyph is left alone (the first rule matches and does nothing); a mark that ends
    # the run gets the empty glyph after it.
    rules = [chain_rule(font, marks, [font.getGlyphOrder()], []), chain_rule(font, marks, [], [len(lookups) - 1])]
    lookups.append(buildLookup(rules))
    gsub.LookupList.LookupCount = len(lookups)

    feature = ot.FeatureRecord()
    feature.FeatureTag = FEATURE
    feature.Feature = ot.Feature()
    feature.Feature.FeatureParams = None
    feature.Feature.LookupListIndex = [len(lookups) - 1]
    feature.Feature.LookupCount = 1
    # Feature records stay sorted by tag, as the format asks: the ones after the new record move up by one.
    records = gsub.FeatureList.FeatureRecord
    at = sum(1 for r in records if r.FeatureTag <= FEATURE)
    records.insert(at, feature)
    gsub.FeatureList.FeatureCount = len(records)

    def moved(index):
        return index + 1 if index >= at else index

    for script in gsub.ScriptList.ScriptRecord:
        systems = [script.Script.DefaultLangSys] + [r.LangSys for r in script.Script.LangSysRecord]
        for system in filter(None, systems):
            if system.ReqFeatureIndex != 0xFFFF:
                system.ReqFeatureIndex = moved(system.ReqFeatureIndex)
            system.FeatureIndex = sorted([moved(i) for i in system.FeatureIndex] + [at])
            system.FeatureCount = len(system.FeatureIndex)


def main(source, target):
    # Everything but the substitutions as the source has it, its date too, so that a source makes one file.
    font = TTFont(source, recalcTimestamp=False, recalcBBoxes=False)
    close_final_marks(font)
    # Its signature no longer matches.
    if "DSIG" in font:
        del font["DSIG"]
    font.save(target)


if __name__ == "__main__":
    if len(sys.argv) != 3:
        raise SystemExit("usage: close_final_marks.py IN.ttf OUT.ttf")
    main(sys.argv[1], sys.argv[2])
