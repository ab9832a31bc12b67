// The independent check of the program's PowerShell scripts: print-scripts builds each script with
// a plain value and with every hostile value; each must parse without fault, and a hostile value
// must leave the tree in the plain value's shape. A producer may refuse a value instead; that is
// counted, never dropped.
//
// usage: node check_scripts.mjs PRINT_SCRIPTS_PROGRAM SOURCE_ROOT
import { execFileSync } from 'node:child_process';
import { readdirSync, readFileSync } from 'node:fs';
import path from 'node:path';

// The grammar comes from npm; without it the check cannot run, and says how to get it.
let parseScript;
let powershellParser;
try {
  ({ parseScript, powershellParser } = await import('./script_shape.mjs'));
} catch (error) {
  console.error(`the PowerShell grammar is not installed (run scripts/install-ui-deps): ${error.message}`);
  process.exit(1);
}

// A value that ends either kind of string and runs a command when nothing quotes it: a producer
// that inserted it raw must be seen, or the comparison proves nothing at that place.
const RAW_BREAKER = `x'"; Stop-Computer; "'`;

// The producers the headers of the layers that build scripts declare: a function named *_script
// that gives a std::string, or a constant *_SCRIPT.
function declaredProducers(sourceRoot) {
  const names = new Set();
  for (const folder of ['netconfig', 'probes']) {
    const dir = path.join(sourceRoot, folder);
    for (const file of readdirSync(dir).filter((f) => f.endsWith('.h'))) {
      const text = readFileSync(path.join(dir, file), 'utf8');
      for (const m of text.matchAll(/std::string\s+(\w+_script)\s*\(/g)) names.add(m[1]);
      for (const m of text.matchAll(/std::string_view\s+(\w+_SCRIPT)\b/g)) names.add(m[1]);
    }
  }
  return names;
}

// A NUL ends the command line (Windows) or the argument (POSIX) that carries the script, so
// PowerShell gets it cut there. Every inserted value lies inside a string, so the cut must leave
// that string open: PowerShell then refuses the whole script and runs none of it.
function judgeNulCut(parser, script) {
  const cut = parseScript(parser, script.slice(0, script.indexOf('\0')));
  return cut.fault ? { kind: 'nul-refused' } : { kind: 'fail', why: 'cut at its NUL, the rest still parses and would run' };
}

function judgeCase(parser, plain, item) {
  if ('error' in item) return { kind: 'rejected' };
  if (item.script.includes('\0')) return judgeNulCut(parser, item.script);
  const parsed = parseScript(parser, item.script);
  if (parsed.fault) return { kind: 'fail', why: parsed.fault };
  if (parsed.shape !== plain.shape) return { kind: 'fail', why: 'the parse tree has another shape than with the plain value' };
  return { kind: 'same' };
}

function checkPlace(parser, place) {
  const where = place.parameter ? `${place.producer}(${place.parameter})` : place.producer;
  const failures = [];
  const counts = { same: 0, rejected: 0, 'nul-refused': 0 };
  if ('error' in place.plain_outcome) return { where, counts, failures: [`the plain value is refused: ${place.plain_outcome.error}`] };

  const plain = parseScript(parser, place.plain_outcome.script);
  if (plain.fault) failures.push(`the plain script does not parse: ${plain.fault}`);
  counts.gaps = plain.gaps;

  if (place.parameter) {
    const script = place.plain_outcome.script;
    if (place.cases.length === 0) failures.push('no hostile value was tried');
    if (!script.includes(place.plain)) {
      failures.push(`the plain value ${JSON.stringify(place.plain)} is not in its script`);
    } else {
      const raw = parseScript(parser, script.split(place.plain).join(RAW_BREAKER));
      if (!raw.fault && raw.shape === plain.shape) failures.push('a value inserted raw would go unnoticed here');
    }
  }

  for (const item of place.cases) {
    const verdict = judgeCase(parser, plain, item);
    if (verdict.kind === 'fail') failures.push(`${item.label} ${JSON.stringify(item.value)}: ${verdict.why}`);
    else counts[verdict.kind] += 1;
  }
  return { where, counts, failures };
}

async function main() {
  const [program, sourceRoot] = process.argv.slice(2);
  if (!program || !sourceRoot) {
    console.error('usage: node check_scripts.mjs PRINT_SCRIPTS_PROGRAM SOURCE_ROOT');
    return 2;
  }
  const places = JSON.parse(execFileSync(program, { encoding: 'utf8', maxBuffer: 64 * 1024 * 1024 }));
  const parser = await powershellParser();

  const failures = [];
  const checked = new Set(places.map((p) => p.producer));
  for (const name of declaredProducers(sourceRoot)) {
    if (!checked.has(name)) failures.push(`${name}: builds a script that print-scripts does not print`);
  }

  let scripts = 0;
  const totals = { same: 0, rejected: 0, 'nul-refused': 0 };
  for (const place of places) {
    const result = checkPlace(parser, place);
    scripts += 1 + place.cases.length;
    for (const key of Object.keys(totals)) totals[key] += result.counts[key];
    const { same, rejected } = result.counts;
    const lists = result.counts.gaps ? ` (bare-word lists the grammar cannot read: ${result.counts.gaps})` : '';
    const summary = place.parameter
      ? `${place.cases.length} hostile values: ${same} same shape, ${rejected} refused by the producer, ` +
        `${result.counts['nul-refused']} cut at a NUL and refused by the parser${lists}`
      : `no outside text; parses${lists}`;
    console.log(`${result.failures.length ? 'FAIL' : 'ok  '} ${result.where}: ${summary}`);
    for (const f of result.failures) failures.push(`${result.where}: ${f}`);
  }

  for (const f of failures) console.log(`  ${f}`);
  console.log(
    `script grammar: ${scripts} scripts parsed; ${totals.same} hostile values kept the shape, ` +
      `${totals.rejected} refused by their producer, ${totals['nul-refused']} cut at a NUL and refused; ` +
      `${failures.length} failures`,
  );
  return failures.length ? 1 : 0;
}

process.exitCode = await main();
