import { describe, expect, it } from "vitest";
import { execFileSync, spawnSync } from "node:child_process";
import { existsSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

const PYTHON = "/usr/bin/python3";
const SCRIPT = join(__dirname, "..", "tools", "close_final_marks.py");
const NOTO = "/usr/share/fonts/truetype/noto/NotoSansArabic-Regular.ttf";

// The face the build uses, given a weight axis and one substitution that depends on it.
const VARIED_FACE = `
import sys
from fontTools.ttLib import TTFont, newTable
from fontTools.ttLib.tables._f_v_a_r import Axis
from fontTools.varLib.featureVars import addFeatureVariations
font = TTFont(sys.argv[1])
axis = Axis()
axis.axisTag, axis.minValue, axis.defaultValue, axis.maxValue, axis.axisNameID = "wght", 100, 400, 900, 256
font["fvar"] = newTable("fvar")
font["fvar"].axes, font["fvar"].instances = [axis], []
order = font.getGlyphOrder()
addFeatureVariations(font, [([{"wght": (0.5, 1.0)}], {order[1]: order[2]})])
font.save(sys.argv[2])
`;

describe("tools/close_final_marks.py", () => {
  it("refuses a face whose substitutions have feature variations, and writes nothing", () => {
    const dir = mkdtempSync(join(tmpdir(), "close-final-marks-"));
    try {
      const varied = join(dir, "varied.ttf");
      const out = join(dir, "out.ttf");
      execFileSync(PYTHON, ["-c", VARIED_FACE, NOTO, varied]);
      const run = spawnSync(PYTHON, [SCRIPT, varied, out], { encoding: "utf8" });
      expect(run.status).not.toBe(0);
      expect(run.stderr).toContain("feature variations");
      expect(existsSync(out)).toBe(false);
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  }, 120_000); // two runs of Python over a whole face, on a busy machine
});
