// A script's parse tree as tree-sitter's PowerShell grammar sees it, reduced to its shape: what
// the statements, commands and operators are, not what the strings hold.
import { createRequire } from 'node:module';
import v8 from 'node:v8';
import { Language, Parser } from 'web-tree-sitter';

const require = createRequire(import.meta.url);

export async function powershellParser() {
  // The grammar is a 1 MB wasm module. V8's optimising tier would spend some ten seconds of CPU
  // compiling it for a run that parses a few hundred short scripts; the baseline compiler is enough.
  v8.setFlagsFromString('--liftoff-only');
  await Parser.init();
  const language = await Language.load(require.resolve('tree-sitter-powershell/tree-sitter-powershell.wasm'));
  const parser = new Parser();
  parser.setLanguage(language);
  return parser;
}

// PowerShell's tokenizer takes U+2018..U+201B for ' and U+201C..U+201E for ", wherever they stand
// (a string may even open with one and close with the other); the grammar knows only the ASCII
// forms. Folding them first lets the grammar see the strings' ends where PowerShell sees them.
export function foldTypographicQuotes(script) {
  return script.replace(/[\u2018-\u201B]/g, "'").replace(/[\u201C-\u201E]/g, '"');
}

// The grammar reads a command argument of bare words joined by commas (`Sort-Object a,b`, valid
// PowerShell: an array) as two arguments and invents the blank between them. The product's fixed
// templates have such lists; the invented blank sits before a comma that follows a word, never
// inside a string, so it is counted and let pass. It is part of the shape all the same.
function isBareWordListGap(cursor, script) {
  const at = cursor.startIndex;
  return cursor.nodeIsMissing && cursor.nodeType === ' ' && script[at] === ',' && /\w/.test(script[at - 1] ?? '');
}

// The shape below the cursor's node, walked with the cursor (reading nodes one by one from the
// wasm side is slow). Inside a string only what PowerShell would evaluate counts (a variable, a
// subexpression), so escapes and text of any length give the same shape; outside, every node and
// token counts. Nodes the grammar could not fit (ERROR) or had to invent (MISSING) go to `found`.
function describe(cursor, script, inString, found) {
  const type = cursor.nodeType;
  if (isBareWordListGap(cursor, script)) {
    found.gaps += 1;
  } else if ((type === 'ERROR' || cursor.nodeIsMissing) && !found.fault) {
    const text = script.slice(cursor.startIndex, Math.min(cursor.endIndex, cursor.startIndex + 60));
    found.fault = `${cursor.nodeIsMissing ? `MISSING ${JSON.stringify(type)}` : 'ERROR'} at ${cursor.startIndex}: ${JSON.stringify(text)}`;
  }
  const inside = inString || type === 'string_literal';
  const parts = [];
  if (cursor.gotoFirstChild()) {
    do {
      const named = cursor.nodeIsNamed;
      const part = describe(cursor, script, inside, found);
      if (named || !inside) parts.push(part);
    } while (cursor.gotoNextSibling());
    cursor.gotoParent();
  }
  return parts.length ? `${type}(${parts.join(' ')})` : type;
}

// { shape, fault, gaps }: fault is null when the whole script parsed; gaps counts the bare-word
// lists the grammar cannot read.
export function parseScript(parser, script) {
  const folded = foldTypographicQuotes(script);
  const tree = parser.parse(folded);
  const cursor = tree.walk();
  try {
    const found = { fault: null, gaps: 0 };
    const shape = describe(cursor, folded, false, found);
    return { shape, fault: found.fault, gaps: found.gaps };
  } finally {
    cursor.delete();
    tree.delete();
  }
}
