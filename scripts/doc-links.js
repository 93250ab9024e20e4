'use strict';
// Each relative link in the given Markdown files names a file that exists
// and, after a #, a heading in it (GitHub's anchors). Prints each broken
// link and exits 1; a link to an absolute path counts as broken.
const fs = require('node:fs');
const path = require('node:path');

// Lines outside fenced code blocks: [raw, with inline code removed].
function prose(file) {
  const out = [];
  let fence = null;
  for (const line of fs.readFileSync(file, 'utf8').split('\n')) {
    const m = /^(```+|~~~+)/.exec(line);
    if (m) {
      if (fence === null) fence = m[1];
      else if (line.startsWith(fence)) fence = null;
      continue;
    }
    if (fence === null) out.push([line, line.replace(/`+[^`]*`+/g, '')]);
  }
  return out;
}

const anchorCache = new Map();
function anchors(file) {
  if (!anchorCache.has(file)) {
    const seen = new Map();
    const set = new Set();
    for (const [line] of prose(file)) {
      const h = /^#{1,6} +(.*?) *#*$/.exec(line);
      if (h) set.add(slug(h[1], seen));
    }
    anchorCache.set(file, set);
  }
  return anchorCache.get(file);
}
// GitHub's anchor: lower case, punctuation dropped (backticks too), spaces
// as hyphens, -1, -2, ... for repeats.
function slug(text, seen) {
  const base = text.toLowerCase().replace(/[^\p{L}\p{M}\p{N}\p{Pc} -]/gu, '').replace(/ /g, '-');
  const n = seen.get(base) || 0;
  seen.set(base, n + 1);
  return n === 0 ? base : `${base}-${n}`;
}

let broken = 0;
for (const file of process.argv.slice(2)) {
  prose(file).forEach(([, line]) => {
    for (const [, target] of line.matchAll(/\]\(([^)\s]+)\)/g)) {
      if (/^[a-z][a-z0-9+.-]*:/i.test(target)) continue; // a URL, not a relative link
      const [rel, anchor] = target.split('#');
      const dest = rel === '' ? file : path.resolve(path.dirname(file), rel);
      let why = null;
      if (rel.startsWith('/')) why = 'not relative';
      else if (!fs.existsSync(dest)) why = 'no such file';
      else if (anchor !== undefined && !anchors(dest).has(anchor)) why = `no heading #${anchor} in ${path.relative(process.cwd(), dest)}`;
      if (why) {
        console.error(`${file}: (${target}): ${why}`);
        broken++;
      }
    }
  });
}
process.exit(broken ? 1 : 0);
