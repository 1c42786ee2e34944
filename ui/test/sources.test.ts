// Static checks over the interface's own sources: components take every text from the
// dictionaries, and every class they name exists in the style sheet.
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join, relative } from "node:path";
import ts from "typescript";
import { describe, expect, it } from "vitest";

const SRC = join(__dirname, "..", "src");

function files(dir: string, ext: RegExp): string[] {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) return files(path, ext);
    return ext.test(name) ? [path] : [];
  });
}

const components = files(SRC, /\.tsx$/).filter((f) => !f.includes(`${join("src", "i18n")}`));

function parse(file: string): ts.SourceFile {
  return ts.createSourceFile(file, readFileSync(file, "utf8"), ts.ScriptTarget.Latest, true, ts.ScriptKind.TSX);
}

function visit(node: ts.Node, fn: (n: ts.Node) => void): void {
  fn(node);
  node.forEachChild((child) => visit(child, fn));
}

const LETTER = /\p{L}/u;
const TEXT_ATTRIBUTES = new Set(["title", "placeholder", "aria-label", "alt", "label"]);

/** Display text written into a component: JSX text, or a text attribute given as a literal. */
function ownTexts(file: string): string[] {
  const found: string[] = [];
  const source = parse(file);
  visit(source, (node) => {
    if (ts.isJsxText(node) && LETTER.test(node.text)) {
      // Glyphs drawn inside an icon's <text> are pictures, not words.
      const element = node.parent;
      const tag = ts.isJsxElement(element) ? element.openingElement.tagName.getText(source) : "";
      if (tag !== "text") found.push(node.text.trim());
    }
    if (ts.isJsxAttribute(node) && TEXT_ATTRIBUTES.has(node.name.getText(source))) {
      const init = node.initializer;
      const literal =
        init && ts.isStringLiteral(init)
          ? init.text
          : init && ts.isJsxExpression(init) && init.expression && ts.isStringLiteral(init.expression)
            ? init.expression.text
            : null;
      if (literal !== null && LETTER.test(literal)) found.push(literal);
    }
    if (ts.isJsxExpression(node) && node.expression && ts.isStringLiteral(node.expression)) {
      const parent = node.parent;
      if ((ts.isJsxElement(parent) || ts.isJsxFragment(parent)) && LETTER.test(node.expression.text)) {
        found.push(node.expression.text);
      }
    }
  });
  return found;
}

/** The string pieces that can end up in a class attribute (not the operands of a comparison). */
function classPieces(expr: ts.Node, collect: (text: string) => void): void {
  if (ts.isStringLiteral(expr) || ts.isNoSubstitutionTemplateLiteral(expr)) collect(expr.text);
  else if (ts.isTemplateExpression(expr)) {
    collect(expr.head.text);
    for (const span of expr.templateSpans) {
      collect(span.literal.text);
      classPieces(span.expression, collect);
    }
  } else if (ts.isConditionalExpression(expr)) {
    classPieces(expr.whenTrue, collect);
    classPieces(expr.whenFalse, collect);
  } else if (ts.isParenthesizedExpression(expr) || ts.isJsxExpression(expr)) {
    if (expr.expression) classPieces(expr.expression, collect);
  } else if (ts.isBinaryExpression(expr)) {
    const op = expr.operatorToken.kind;
    if (op === ts.SyntaxKind.PlusToken) classPieces(expr.left, collect);
    if (op === ts.SyntaxKind.PlusToken || op === ts.SyntaxKind.AmpersandAmpersandToken || op === ts.SyntaxKind.BarBarToken) {
      classPieces(expr.right, collect);
    }
  }
}

/** Class names written as literals in className attributes. */
function classNames(file: string): string[] {
  const names: string[] = [];
  const source = parse(file);
  const collect = (text: string) => names.push(...text.split(/\s+/).filter((c) => /^[a-zA-Z][\w-]*$/.test(c)));
  visit(source, (node) => {
    if (ts.isJsxAttribute(node) && node.name.getText(source) === "className" && node.initializer) {
      classPieces(node.initializer, collect);
    }
  });
  return names;
}

describe("component sources", () => {
  it("hold no display text of their own", () => {
    const offenders = components.flatMap((file) =>
      ownTexts(file).map((text) => `${relative(SRC, file)}: ${JSON.stringify(text)}`),
    );
    expect(offenders).toEqual([]);
  });

  // WebKit keeps the capitals of text-transform in the language the text was first laid out in, which is
  // not the interface's on the first start: components write capitals in the interface language themselves.
  it("leave letter case to the components: the style sheet changes none", () => {
    const cased = files(join(SRC, "styles"), /\.css$/).flatMap((file) =>
      [...readFileSync(file, "utf8").matchAll(/text-transform:\s*(?!none\b)[\w-]+|font-variant(?:-caps)?:[^;]*-caps/g)].map((m) => `${relative(SRC, file)}: ${m[0]}`),
    );
    expect(cased).toEqual([]);
  });

  it("name only classes that the style sheet defines", () => {
    const css = files(join(SRC, "styles"), /\.css$/)
      .map((f) => readFileSync(f, "utf8"))
      .join("\n");
    const defined = new Set([...css.matchAll(/\.([a-zA-Z][\w-]*)/g)].map((m) => m[1]));
    const missing = components.flatMap((file) =>
      classNames(file)
        .filter((c) => !defined.has(c))
        .map((c) => `${relative(SRC, file)}: ${c}`),
    );
    expect([...new Set(missing)]).toEqual([]);
  });
});
