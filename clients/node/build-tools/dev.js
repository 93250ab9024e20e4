#!/usr/bin/env node
'use strict';
// kavrel-dev: the development loop, run from the app's folder (npm run):
// lays out OUT like an installation (Electron, kavrel-client, a development
// key set), packs what ships into OUT/resources/app.asar, releases and seals
// with the development key set, and launches through kavrel-client.
//
// The archive is packed from a staging folder outside the app that holds
// only what ships: package.json, the --ship paths and the production
// dependencies. Packing the app's own folder took OUT with it, and each run
// packed the last archive into the next one until the disk was full.

const { execFileSync, spawnSync } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const { createRequire } = require('node:module');
const os = require('node:os');
const path = require('node:path');

const USAGE = `usage: kavrel-dev --client PATH --seal PATH [options]   (from the app's folder: npm run dev)
  --client PATH          kavrel-client to run (kavrel-client.exe on Windows);
                         a bare name is looked up on PATH
  --seal PATH            kavrel-seal (kavrel-seal.exe on Windows); a bare
                         name is looked up on PATH
  --ship PATH            a file or folder of the app that ships (repeatable;
                         default: package.json's "main"); package.json and
                         the production dependencies always ship
  --protect FILE         seal FILE into OUT/resources/NAME.sealed (repeatable)
  --protect-in-archive FILE
                         seal FILE into the archive as NAME.sealed (repeatable)
  --electron DIR         Electron's files (default node_modules/electron/dist)
  --executable NAME      Electron's executable in DIR (default electron, electron.exe)
  --out DIR              the development installation (default out/dev)
  --log FILE             the app's log file: after the launch, show what
                         the app added to it during the run
  --no-launch            stop before the launch
  --help, -h             show this and exit`;

const LISTS = ['ship', 'protect', 'protect-in-archive'];
const VALUES = ['client', 'seal', 'electron', 'executable', 'out', 'log'];

class UsageError extends Error {}

function parseArgs(argv) {
  const o = { ship: [], protect: [], 'protect-in-archive': [], launch: true };
  for (let i = 0; i < argv.length; i++) {
    const arg = argv[i];
    if (arg === '--help' || arg === '-h') return { help: true };
    if (arg === '--no-launch') {
      o.launch = false;
      continue;
    }
    const name = arg.startsWith('--') ? arg.slice(2) : '';
    if (!LISTS.includes(name) && !VALUES.includes(name)) throw new UsageError(`unknown argument: ${arg}`);
    if (i + 1 >= argv.length) throw new UsageError(`${arg} needs a value`);
    const value = argv[++i];
    if (LISTS.includes(name)) o[name].push(value);
    else o[name] = value;
  }
  for (const name of ['client', 'seal']) if (!o[name]) throw new UsageError(`--${name} is required`);
  return o;
}

// A program as execFile finds it: a bare name on PATH (with PATHEXT's
// extensions on Windows), any other path from the app's folder. Checked
// before anything is done, so a wrong setting changes nothing.
function findProgram(root, option, value) {
  const win = process.platform === 'win32';
  if (value.includes('/') || (win && value.includes('\\'))) {
    const at = path.resolve(root, value);
    if (!fs.statSync(at, { throwIfNoEntry: false })?.isFile()) {
      throw new UsageError(`--${option} ${value}: no such file (${at})`);
    }
    return at;
  }
  const exts = win ? ['', ...(process.env.PATHEXT || '.EXE').split(';')] : [''];
  for (const dir of (process.env.PATH || '').split(path.delimiter).filter(Boolean)) {
    for (const ext of exts) {
      const at = path.join(dir, value + ext);
      if (fs.statSync(at, { throwIfNoEntry: false })?.isFile()) return at;
    }
  }
  throw new UsageError(`--${option} ${value}: not found on PATH; give a path (vendor/${value}) or install it`);
}

// Every local module a shipped script loads with a plain require('./x')
// must ship too: Kavrel's output goes to the null device, so a missing one
// would end the app at its start without a word.
function checkLocalRequires(dir) {
  const missing = [];
  for (const file of filesUnder(dir)) {
    if (!/\.[cm]?js$/.test(file) || path.relative(dir, file).split(path.sep).includes('node_modules')) continue;
    const text = fs.readFileSync(file, 'utf8');
    for (const m of text.matchAll(/\brequire\(\s*(['"])(\.{1,2}(?:\/[^'"]*)?)\1\s*\)/g)) {
      try {
        createRequire(file).resolve(m[2]);
      } catch {
        missing.push(`${path.relative(dir, file)} requires ${m[2]}`);
      }
    }
  }
  if (missing.length > 0) {
    throw new UsageError(`${missing.join('; ')}, which does not ship: add each local module the app loads with --ship`);
  }
}

// What electron-builder leaves out of app.asar, so that the development
// archive holds the files of the built one (app-builder-lib's fileMatcher
// and NodeModuleCopyHelper): everywhere, these names and extensions; in a
// dependency also change logs and build leftovers, and at its top its
// README, tests and examples (npm already kept only its package.json
// "files" when it was installed).
const BUILDER_EXCLUDED_NAMES = new Set(['.git', '.hg', '.svn', 'CVS', 'RCS', 'SCCS', '__pycache__', '.DS_Store',
  'thumbs.db', '.gitignore', '.gitkeep', '.gitattributes', '.npmignore', '.idea', '.vs', '.flowconfig', '.jshintrc',
  '.eslintrc', '.circleci', '.yarn-integrity', '.yarn-metadata.json', 'yarn-error.log', 'yarn.lock',
  'package-lock.json', 'npm-debug.log', 'pnpm-lock.yaml', 'bun.lock', 'bun.lockb', 'appveyor.yml', '.travis.yml',
  'circle.yml', '.nyc_output', '.husky', '.github', 'electron-builder.env']);
const BUILDER_EXCLUDED_EXTS = ['iml', 'hprof', 'orig', 'pyc', 'pyo', 'rbc', 'swp', 'csproj', 'sln', 'suo', 'xproj',
  'cc', 'd.ts', 'mk', 'a', 'o', 'obj', 'forge-meta', 'pdb'].map((e) => `.${e}`);
const BUILDER_DEPENDENCY_NAMES = new Set(['CHANGELOG.md', 'ChangeLog', 'changelog.md', 'Changelog.md', 'Changelog',
  'binding.gyp', 'node_gyp_bins']);
const BUILDER_DEPENDENCY_TOP = new Set(['karma.conf.js', '.coveralls.yml', 'README.md', 'readme.markdown', 'README',
  'readme.md', 'Readme.md', 'Readme', 'readme', 'test', 'tests', '__tests__', 'powered-test', 'example', 'examples',
  '.bin']);

// `src` is in the app (packageDir null) or in the dependency at packageDir.
function builderLeavesOut(src, packageDir) {
  const name = path.basename(src);
  if (BUILDER_EXCLUDED_NAMES.has(name) || name.startsWith('._')) return true;
  if (BUILDER_EXCLUDED_EXTS.some((e) => name.endsWith(e))) return true;
  if (packageDir === null) return /^electron-builder\.(yaml|yml|json|json5|toml|ts)$/.test(name);
  if (BUILDER_DEPENDENCY_NAMES.has(name)) return true;
  // A Windows executable or library ships from a dependency only to Windows.
  if (process.platform !== 'win32' && (name.endsWith('.dll') || name.endsWith('.exe'))) return true;
  const dir = path.dirname(src);
  if (dir === packageDir && BUILDER_DEPENDENCY_TOP.has(name)) return true;
  if (dir.endsWith('build')) {
    return ['gyp-mac-tool', 'Makefile'].includes(name) || ['.mk', '.gypi', '.Makefile'].some((e) => name.endsWith(e));
  }
  return dir.endsWith('Release') && (name === '.deps' || name === 'obj.target');
}

// True when `inner` is `outer` or lies inside it.
function within(inner, outer) {
  const rel = path.relative(outer, inner);
  return rel === '' || (!rel.startsWith('..') && !path.isAbsolute(rel));
}

// Copies through a staged name beside `to`.
function copyStaged(from, to, mode) {
  const tmp = `${to}.partial-${crypto.randomBytes(8).toString('hex')}`;
  try {
    fs.copyFileSync(from, tmp);
    if (mode !== undefined) fs.chmodSync(tmp, mode);
    fs.renameSync(tmp, to);
  } catch (err) {
    fs.rmSync(tmp, { force: true });
    throw err;
  }
}

function seal(settings, args) {
  execFileSync(settings.seal, args, { stdio: ['ignore', 'inherit', 'inherit'], windowsHide: true });
}

// The folder of package `name` as Node resolves it from `from`.
function packageDir(root, from, name) {
  for (let dir = from; within(dir, root); dir = path.dirname(dir)) {
    const candidate = path.join(dir, 'node_modules', name);
    if (fs.existsSync(path.join(candidate, 'package.json'))) return candidate;
    if (dir === root) break;
  }
  return null;
}

// The production dependencies of the package in `dir`, recursively, as
// folders relative to `root`.
function productionDependencies(root, dir = root, found = new Set()) {
  const pkg = JSON.parse(fs.readFileSync(path.join(dir, 'package.json'), 'utf8'));
  const names = Object.keys({ ...pkg.dependencies, ...pkg.optionalDependencies });
  for (const name of names) {
    const at = packageDir(root, dir, name);
    if (at === null) {
      if (pkg.optionalDependencies && name in pkg.optionalDependencies) continue;
      throw new Error(`dependency ${name} of ${path.relative(root, dir) || 'the app'} is not installed: run npm install`);
    }
    const rel = path.relative(root, at);
    if (found.has(rel)) continue;
    found.add(rel);
    productionDependencies(root, at, found);
  }
  return found;
}

function filesUnder(dir) {
  return fs.readdirSync(dir, { recursive: true, withFileTypes: true })
    .filter((e) => !e.isDirectory())
    .map((e) => path.join(e.parentPath ?? e.path, e.name));
}

// The path as the file system resolves it (links followed), folded to one
// case where the file system folds case, so that two names of one file
// compare equal.
function realName(p) {
  const real = fs.realpathSync.native(p);
  return process.platform === 'win32' || process.platform === 'darwin' ? real.toLowerCase() : real;
}

// A file's identity: the same through a symbolic link, a hard link or
// another case of its name.
function identity(p) {
  const st = fs.statSync(p, { bigint: true });
  return `${st.dev}:${st.ino}`;
}

// The staging folder: only what ships. Refuses what must never ship,
// judged by where links lead, not by the names that lead there.
function stage(root, settings, out) {
  const pkg = JSON.parse(fs.readFileSync(path.join(root, 'package.json'), 'utf8'));
  const ship = settings.ship.length > 0 ? settings.ship : [pkg.main || 'index.js'];
  const plaintexts = new Map();
  for (const file of [...settings.protect, ...settings['protect-in-archive']]) {
    const from = path.resolve(root, file);
    if (fs.existsSync(from)) plaintexts.set(identity(from), path.relative(root, from));
  }
  const realOut = fs.existsSync(out) ? realName(out) : out;
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kavrel-dev-stage-'));
  try {
    const copy = (rel, dependency = false) => fs.cpSync(path.join(root, rel), path.join(dir, rel), {
      recursive: true,
      dereference: true, // asar refuses links that lead out of the app
      filter: (src) => {
        if (path.basename(src) === 'node_modules' && src !== path.join(root, rel)) return false;
        if (dependency ? src !== path.join(root, rel) && builderLeavesOut(src, path.join(root, rel))
          : builderLeavesOut(src, null)) return false;
        const name = path.relative(root, src);
        const real = realName(src);
        if (within(realName(path.dirname(src)), real)) {
          throw new UsageError(`${name} leads to a folder that holds it: it would be copied into itself without end`);
        }
        if (within(real, realOut)) {
          throw new UsageError(`${name} leads into the development installation ${out}, which never ships`);
        }
        const plaintext = plaintexts.get(identity(src));
        if (plaintext !== undefined) {
          const via = plaintext === name ? '' : ` (${name} leads to it)`;
          throw new UsageError(`${plaintext} is protected${via}: its plaintext must not ship; leave it out of --ship`);
        }
        return true;
      },
    });
    copy('package.json');
    for (const entry of ship) {
      const from = path.resolve(root, entry);
      if (!within(from, root) || from === root) {
        throw new UsageError(`--ship ${entry}: name a file or folder inside the app, not the app itself`);
      }
      if (within(out, from) || within(from, out)) {
        throw new UsageError(`--ship ${entry}: holds the development installation ${out}, which never ships`);
      }
      if (within(from, path.join(root, 'node_modules'))) {
        throw new UsageError(`--ship ${entry}: production dependencies ship by themselves`);
      }
      copy(path.relative(root, from));
    }
    for (const rel of productionDependencies(root)) copy(rel, true);
    for (const file of filesUnder(dir)) {
      if (path.basename(file).endsWith('.keyset.json')) {
        throw new UsageError(`${path.relative(dir, file)}: a key set never ships inside the archive`);
      }
    }
    checkLocalRequires(dir);
    for (const file of settings['protect-in-archive']) {
      seal(settings, ['seal', '--keyset', settings.keyset, '--in', path.resolve(root, file),
        '--out', path.join(dir, `${path.basename(file)}.sealed`)]);
    }
    return dir;
  } catch (err) {
    fs.rmSync(dir, { recursive: true, force: true });
    throw err;
  }
}

async function run(argv, root = process.cwd()) {
  const settings = parseArgs(argv);
  if (settings.help) {
    process.stdout.write(`${USAGE}\n`);
    return 0;
  }
  const win = process.platform === 'win32';
  const out = path.resolve(root, settings.out || path.join('out', 'dev'));
  const electron = path.resolve(root, settings.electron || path.join('node_modules', 'electron', 'dist'));
  const executable = settings.executable || (win ? 'electron.exe' : 'electron');
  const client = win ? 'kavrel-client.exe' : 'kavrel-client';
  if (!fs.existsSync(path.join(root, 'package.json'))) {
    throw new UsageError(`no package.json in ${root}: run kavrel-dev from your app's folder (npm run dev)`);
  }
  settings.client = findProgram(root, 'client', settings.client);
  settings.seal = findProgram(root, 'seal', settings.seal);
  settings.keyset = path.join(out, 'kavrel-client.keyset.json');

  let asar;
  try {
    asar = createRequire(path.join(root, 'package.json'))('@electron/asar');
  } catch {
    throw new UsageError(`@electron/asar is not installed in ${root}: run kavrel-dev from your app's folder ` +
      '(npm run dev); if that is this one, npm i -D @electron/asar');
  }

  // Once: Electron's files, then a development key set (never the release
  // one) beside the client.
  if (!fs.existsSync(path.join(out, executable))) {
    if (!fs.existsSync(path.join(electron, executable))) {
      throw new UsageError(`no ${executable} in ${electron}: install electron, or pass --electron DIR`);
    }
    fs.cpSync(electron, out, { recursive: true, verbatimSymlinks: true });
  }
  if (!fs.existsSync(settings.keyset)) seal(settings, ['keygen', '--out', settings.keyset]);
  // Each time: the client may have been rebuilt.
  copyStaged(settings.client, path.join(out, client), 0o755);
  const update = path.join(out, 'update');
  fs.mkdirSync(update, { recursive: true });
  // A pending pair left by an earlier run (a staged test update) would be
  // installed over the build made now whenever its version is higher. Each
  // run launches the build it made: the pair goes, manifest first, so that
  // nothing installs from a half-removed one.
  const pendingManifest = path.join(update, 'asar.key');
  const pendingArchive = path.join(update, 'app.asar');
  if (fs.existsSync(pendingManifest) || fs.existsSync(pendingArchive)) {
    fs.rmSync(pendingManifest, { force: true });
    fs.rmSync(pendingArchive, { force: true });
    console.error(`kavrel-dev: removed the pending update in ${path.relative(root, update) || update}, ` +
      'which a launch would have installed over this build');
  }

  const staged = stage(root, settings, out);
  const archive = path.join(out, 'resources', 'app.asar');
  const partial = `${archive}.partial-${crypto.randomBytes(8).toString('hex')}`;
  try {
    await asar.createPackage(staged, partial);
    fs.renameSync(partial, archive);
  } finally {
    fs.rmSync(partial, { force: true });
    fs.rmSync(staged, { recursive: true, force: true });
  }

  seal(settings, ['release', '--keyset', settings.keyset, '--asar', archive,
    '--bin', path.join(out, executable), '--out', path.join(out, 'keys')]);
  for (const file of settings.protect) {
    seal(settings, ['seal', '--keyset', settings.keyset, '--in', path.resolve(root, file),
      '--out', path.join(out, 'resources', `${path.basename(file)}.sealed`)]);
  }
  if (!settings.launch) return 0;

  const log = settings.log && path.resolve(root, settings.log);
  const logStart = log ? fs.statSync(log, { throwIfNoEntry: false })?.size ?? 0 : 0;
  const launch = spawnSync(path.join(out, client), launchArgs(executable), { cwd: out, stdio: 'inherit' });
  if (launch.error) throw launch.error;
  if (log) {
    showLog(log, logStart);
  } else if (launch.status === 0) {
    // The launch ends 0 whatever the app did, and gave it the null device
    // for its output: the app's own log file is where its failures are.
    console.error('kavrel-dev: the app has ended. kavrel-client ends with 0 whatever its status and shows none of ' +
      'its output: look in the log file the app writes (app.getPath(\'logs\')).');
  }
  return launch.status ?? 1;
}

// What the app added to its log during the launch (its last lines): the
// launch shows none of Kavrel's output and ends 0 whatever Kavrel did.
function showLog(log, start) {
  const size = fs.statSync(log, { throwIfNoEntry: false })?.size ?? 0;
  const from = size < start ? 0 : start; // a log started afresh
  if (size === from) {
    console.error(`kavrel-dev: the app wrote nothing to ${log} during this run: it may have failed before ` +
      'its first line (is every module it loads shipped?)');
    return;
  }
  const fd = fs.openSync(log, 'r');
  const buf = Buffer.alloc(Math.min(size - from, 64 * 1024));
  try {
    fs.readSync(fd, buf, 0, buf.length, size - buf.length);
  } finally {
    fs.closeSync(fd);
  }
  const lines = buf.toString('utf8').split('\n').filter((l) => l !== '').slice(-40);
  console.error(`kavrel-dev: the app wrote to ${log}:\n${lines.map((l) => `  ${l}`).join('\n')}`);
}

// The launch command of the development installation, from its folder.
function launchArgs(executable) {
  return ['-method', 'verify-kavrel', '-key', 'keys', '-asar', path.join('resources', 'app.asar'),
    '-bin', executable, '-next', 'update'];
}

module.exports = { run, parseArgs, productionDependencies, launchArgs };

if (require.main === module) {
  run(process.argv.slice(2)).then(
    (status) => {
      process.exitCode = status;
    },
    (err) => {
      console.error(`kavrel-dev: ${err.message}`);
      if (err instanceof UsageError) console.error(USAGE);
      process.exitCode = 2;
    }
  );
}
