// Runs a table of URL texts through the program's parser (the url_tool program) and through
// whatwg-url, the URL Standard's reference implementation, and compares the serializations and
// the failures. International domain names are the one allowed difference: the program refuses
// them with an error that names IDNA.
//
//   node url_differential.mjs URL_TOOL CASES_JSON NODE_MODULES_DIR
import { execFileSync } from "node:child_process";
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import path from "node:path";

const [tool, casesFile, nodeModules] = process.argv.slice(2);
if (!tool || !casesFile || !nodeModules) {
  console.error("usage: node url_differential.mjs URL_TOOL CASES_JSON NODE_MODULES_DIR");
  process.exit(2);
}
// Resolved from the given folder only: a missing package fails the test instead of skipping it.
const require = createRequire(path.join(path.resolve(nodeModules), "noop.js"));
const { URL: WhatwgURL } = require("whatwg-url");

const cases = JSON.parse(readFileSync(casesFile, "utf8"));
const ours = JSON.parse(execFileSync(tool, { input: JSON.stringify(cases) }).toString());
if (ours.length !== cases.length) {
  console.error(`url_tool answered ${ours.length} of ${cases.length} inputs`);
  process.exit(1);
}

let failures = 0;
let compared = 0;
let idna = 0;
for (let i = 0; i < cases.length; ++i) {
  const input = cases[i];
  const mine = ours[i];
  let reference;
  try {
    reference = { href: new WhatwgURL(input).href };
  } catch (e) {
    reference = { error: String(e.message) };
  }
  const show = JSON.stringify(input);
  if (mine.reparsed !== undefined) {
    console.error(`FAIL ${show}: serializes to ${JSON.stringify(mine.href)}, which reads back as ${JSON.stringify(mine.reparsed)}`);
    ++failures;
  }
  if (mine.href !== undefined && reference.href !== undefined) {
    ++compared;
    if (mine.href !== reference.href) {
      console.error(`FAIL ${show}: program ${JSON.stringify(mine.href)}, standard ${JSON.stringify(reference.href)}`);
      ++failures;
    }
  } else if (mine.error !== undefined && reference.error !== undefined) {
    ++compared;
  } else if (mine.error !== undefined && /IDNA/.test(mine.error) && /xn--/.test(reference.href)) {
    ++idna;
  } else {
    console.error(`FAIL ${show}: program ${mine.href !== undefined ? JSON.stringify(mine.href) : "fails (" + mine.error + ")"}, ` +
                  `standard ${reference.href !== undefined ? JSON.stringify(reference.href) : "fails"}`);
    ++failures;
  }
}
console.log(`${compared} inputs agree with the URL Standard, ${idna} international names refused, ${failures} differences`);
if (compared === 0) {
  console.error("nothing was compared");
  process.exit(1);
}
process.exit(failures === 0 ? 0 : 1);
