'use strict';
// checkForUpdate: reads a channel's feed (the formats kavrel-seal publish
// writes, cmd/kavrel-seal/feed.md and docs/release-signing.md in the source
// tree) and says whether it holds a release newer than the installed
// archive, and which download makes it: the patch made from the installed
// archive's exact bytes, else the whole archive. An installation that
// trusts release keys (KEYSDIR/release-keys.json) takes only a signed feed,
// fresh, not older than one it has seen, whose release statement verifies
// and agrees with it, before a byte of the release is fetched. Otherwise
// the feed is not trusted for safety (the launch installs only what the
// manifest vouches for, and only forward). Either way a broken or hostile
// feed costs bounded memory and time, sends the download nowhere but the
// feed's own folder, and reaches messages only bounded and printable.

const crypto = require('node:crypto');
const path = require('node:path');
// The installed archive, as a file (never into it).
const fs = require('./archive-fs');
const { readArchiveVersion, isValidVersion, compareVersions, isNewer } = require('./asar-version');
const { open, failure, abortError } = require('./fetch-url');
const trust = require('./release-trust');

const FEED_FORMATS = [1, 2];
// The feed limit; kavrel-seal's writer is to share it (feed.md).
const DEFAULT_MAX_FEED_BYTES = 4 * 1024 * 1024;
const CHANNEL = /^[A-Za-z0-9_][A-Za-z0-9._-]{0,63}$/;
const SHA256 = /^[0-9a-f]{64}$/;
const MAX_VERSION_LENGTH = 256;
const MAX_URL_LENGTH = 4096;
const EXPIRES = /^([0-9]{4})-([0-9]{2})-([0-9]{2})T([0-9]{2}):([0-9]{2}):([0-9]{2})Z$/;
const STATE_FILE = 'feed-state.json';
const STATE_STAGING = `${STATE_FILE}.staging-`;
const MAX_STATE_FEEDS = 32;

// The server's text as it may reach a message: at most `max` characters,
// whatever cannot be printed (controls, C1 controls such as U+009B,
// direction overrides such as U+202E, unassigned and lone surrogates)
// escaped, so a log line shows what was sent and cannot be made to lie.
const UNPRINTABLE = /[\p{Cc}\p{Cf}\p{Cs}\p{Co}\p{Cn}\p{Zl}\p{Zp}"\\]/gu;
function printable(text, max = 160) {
  const cut = text.length > max ? text.slice(0, max) : text;
  const out = cut.replace(UNPRINTABLE, (c) => (c === '"' || c === '\\' ? `\\${c}` : `\\u{${c.codePointAt(0).toString(16)}}`));
  return cut.length < text.length ? `${out}... (${text.length} characters)` : out;
}

// A value of the feed, quoted, for a message.
function shown(value) {
  if (typeof value === 'string') return `"${printable(value)}"`;
  if (value === undefined) return 'none';
  return printable(JSON.stringify(value));
}

// The feed's bytes, at most maxBytes: a longer one is refused without
// being read past that.
async function readFeed(url, { maxBytes, signal, idleTimeoutMs, minBytesPerSecond, graceMs }) {
  const { body, length } = await open(url, { signal, idleTimeoutMs, minBytesPerSecond, graceMs });
  const tooLarge = () => failure('FEED_TOO_LARGE', `the feed ${url.href} is larger than ${maxBytes} bytes`, { maxBytes });
  if (length !== null && length > maxBytes) {
    body.destroy();
    throw tooLarge();
  }
  const chunks = [];
  let n = 0;
  try {
    for await (const chunk of body) {
      n += chunk.length;
      if (n > maxBytes) throw tooLarge();
      chunks.push(chunk);
    }
  } catch (err) {
    body.destroy();
    if (signal && signal.aborted) throw abortError(signal);
    throw err;
  }
  return Buffer.concat(chunks);
}

function invalid(feedUrl, what) {
  return failure('FEED_INVALID', `the feed ${feedUrl.href} is not a valid feed: ${what}`);
}

// A refusal of the release-trust checks, as this module's error.
function trusted(fn) {
  try {
    return fn();
  } catch (err) {
    if (err instanceof trust.TrustError) throw failure(err.reason, err.message);
    throw err;
  }
}

// A path of the feed as a URL inside the feed's folder, or a refusal.
function inside(feedUrl, folder, p, what) {
  if (typeof p !== 'string' || p === '') throw invalid(feedUrl, `${what} has no path`);
  let u;
  try {
    u = new URL(p, feedUrl);
  } catch {
    throw invalid(feedUrl, `${what} path ${shown(p)} is not a URL path`);
  }
  if (u.origin !== folder.origin || u.protocol !== folder.protocol || !u.href.startsWith(folder.href) || u.search || u.hash) {
    throw failure('OUTSIDE_FEED', `the feed ${feedUrl.href} names ${shown(p)} for ${what}, outside its folder ${folder.href}`);
  }
  // What reaches the update's URLs stays bounded too.
  if (u.href.length > MAX_URL_LENGTH) throw invalid(feedUrl, `${what} path is longer than ${MAX_URL_LENGTH} characters`);
  return u;
}

function fileOf(feedUrl, folder, entry, what) {
  if (entry === null || typeof entry !== 'object') throw invalid(feedUrl, `${what} is not an object`);
  if (!Number.isSafeInteger(entry.size) || entry.size < 0) throw invalid(feedUrl, `${what} has no valid size`);
  if (typeof entry.sha256 !== 'string' || !SHA256.test(entry.sha256)) throw invalid(feedUrl, `${what} has no valid sha256`);
  return { url: inside(feedUrl, folder, entry.path, what).href, size: entry.size, sha256: entry.sha256 };
}

const isPrerelease = (version) => version.split('+')[0].includes('-');

// The highest release the channel offers this app, checked whole: a
// prerelease only when the app takes them, whatever the feed says.
function latestRelease(feed, feedUrl, folder, prereleases, format) {
  if (!Array.isArray(feed.releases)) throw invalid(feedUrl, 'no releases list');
  let best = null;
  for (const r of feed.releases) {
    if (r === null || typeof r !== 'object' || typeof r.version !== 'string') continue;
    if (r.version.length > MAX_VERSION_LENGTH || !isValidVersion(r.version)) continue;
    if (!prereleases && isPrerelease(r.version)) continue;
    if (best === null || compareVersions(r.version, best.version) > 0) best = r;
  }
  if (best === null) return null;
  const what = `release ${best.version}`;
  const archive = fileOf(feedUrl, folder, best.archive, `${what}'s archive`);
  const m = best.manifest;
  const manifest = m !== null && typeof m === 'object' ? trust.base64(m.base64, 6144) : null;
  if (manifest === null) throw invalid(feedUrl, `${what} has no valid manifest`);
  if (!Array.isArray(best.patches)) throw invalid(feedUrl, `${what} has no patches list`);
  const patches = best.patches.map((p, i) => {
    const file = fileOf(feedUrl, folder, p, `${what}'s patch ${i}`);
    if (typeof p.baseSha256 !== 'string' || !SHA256.test(p.baseSha256)) throw invalid(feedUrl, `${what}'s patch ${i} has no valid baseSha256`);
    return { ...file, baseSha256: p.baseSha256 };
  });
  let statement = null;
  if (format === 2) {
    const s = best.statement;
    statement = s !== null && typeof s === 'object' ? trust.base64(s.base64, trust.MAX_DOC_BYTES) : null;
    if (statement === null) throw invalid(feedUrl, `${what} has no valid statement`);
  }
  return { version: best.version, archive, manifest, patches, statement };
}

// The statement's word on the release against the feed's: they must agree
// on everything, and the statement must name the app's channel.
function checkAgrees(st, latest, channel, feedUrl) {
  const differs = (what) =>
    failure('STATEMENT_MISMATCH', `the feed ${feedUrl.href} and the release statement of ${latest.version} differ: ${what}`);
  if (st.version !== latest.version) throw differs(`the statement is of version ${shown(st.version)}`);
  if (st.archive.size !== latest.archive.size || st.archive.sha256 !== latest.archive.sha256) throw differs('the archive');
  const manifestSha256 = crypto.createHash('sha256').update(latest.manifest).digest('hex');
  if (st.manifestSha256 !== manifestSha256) throw differs('the manifest');
  const key = (p) => `${p.baseSha256} ${p.sha256} ${p.size}`;
  const a = latest.patches.map(key).sort();
  const b = st.patches.map(key).sort();
  if (a.length !== b.length || a.some((k, i) => k !== b[i])) throw differs('the patches');
  if (!st.channels.includes(channel)) {
    throw failure('STATEMENT_MISMATCH', `the release statement of ${latest.version} does not name the channel ${channel}`);
  }
}

// Milliseconds since the epoch of an RFC 3339 UTC time as the feed writes
// it, or null.
function expiresAt(text) {
  const m = typeof text === 'string' ? EXPIRES.exec(text) : null;
  if (!m) return null;
  const [y, mo, d, h, mi, s] = m.slice(1).map(Number);
  const t = Date.UTC(y, mo - 1, d, h, mi, s);
  const back = new Date(t);
  return back.getUTCFullYear() === y && back.getUTCMonth() === mo - 1 && back.getUTCDate() === d && h < 24 && mi < 60 && s < 60 ? t : null;
}

// The newest sequence this installation has verified for each feed, kept
// in PENDINGDIR/feed-state.json: { kavrelFeedState: 1, feeds: { URL: N } }.
async function readState(pendingDir) {
  const file = path.join(pendingDir, STATE_FILE);
  let bytes;
  try {
    bytes = await trust.readSmallFile(file);
  } catch (err) {
    if (err.code === 'ENOENT') return {};
    throw failure('FEED_STATE_UNUSABLE', `${file} cannot be read: ${err.message}`);
  }
  const state = trust.parseJson(bytes);
  const feeds = state && state.kavrelFeedState === 1 ? state.feeds : undefined;
  if (feeds === null || typeof feeds !== 'object' || Array.isArray(feeds) || !Object.values(feeds).every(Number.isSafeInteger)) {
    throw failure('FEED_STATE_UNUSABLE', `${file} is not a feed state this module wrote; remove it to start over`);
  }
  return feeds;
}

// Written beside its place and renamed in: a reader sees the old state or
// the new one, whole.
async function writeState(pendingDir, feeds) {
  await fs.promises.mkdir(pendingDir, { recursive: true });
  const names = Object.keys(feeds);
  const kept = Object.fromEntries(names.slice(Math.max(0, names.length - MAX_STATE_FEEDS)).map((k) => [k, feeds[k]]));
  const file = path.join(pendingDir, STATE_FILE);
  const tmp = path.join(pendingDir, `${STATE_STAGING}${crypto.randomBytes(8).toString('hex')}`);
  try {
    const fh = await fs.promises.open(tmp, 'wx');
    try {
      await fh.writeFile(JSON.stringify({ kavrelFeedState: 1, feeds: kept }));
      await fh.sync();
    } finally {
      await fh.close();
    }
    await fs.promises.rename(tmp, file);
  } catch (err) {
    await fs.promises.rm(tmp, { force: true });
    throw err;
  }
}

// A format 2 feed: the envelope, and its payload once its trust is settled.
// The payload is read before the feed's signature is checked, for one
// thing only: the trust file it carries, which holds its own signatures
// and is checked from the installation's root on. Everything else in it
// counts only once the feed verifies under the keys that gives.
function readSignedFeed(feed, feedUrl, installed) {
  const env = trusted(() => trust.readEnvelope(feed, trust.TYPE_FEED, 'FEED_INVALID', `the feed ${feedUrl.href}`));
  const payload = trust.parseJson(env.payload);
  if (payload === null || typeof payload !== 'object' || Array.isArray(payload) || payload.kavrelFeed !== 2) {
    throw invalid(feedUrl, 'its payload is not a kavrelFeed 2 object');
  }
  const k = payload.keys;
  const releaseKeys = k !== null && typeof k === 'object' ? trust.base64(k.base64, trust.MAX_DOC_BYTES) : null;
  if (releaseKeys === null) throw invalid(feedUrl, 'it carries no valid trust file (keys)');
  const current = trusted(() => trust.trustFor(installed, releaseKeys, `the trust file of the feed ${feedUrl.href}`));
  if (installed && trust.signedBy(env, current.keys) === null) {
    throw failure('FEED_SIGNATURE', `the feed ${feedUrl.href} is not signed by a release key this installation trusts`);
  }
  if (!Number.isSafeInteger(payload.sequence) || payload.sequence < 1) throw invalid(feedUrl, 'no valid sequence');
  const expires = expiresAt(payload.expires);
  if (expires === null) throw invalid(feedUrl, `expires ${shown(payload.expires)} is not a time as YYYY-MM-DDTHH:MM:SSZ`);
  return { payload, releaseKeys, current, expires };
}

async function sha256Of(file) {
  const hash = crypto.createHash('sha256');
  for await (const chunk of fs.createReadStream(file, { highWaterMark: 1024 * 1024 })) hash.update(chunk);
  return hash.digest('hex');
}

// The feed's URL: FEEDURL/CHANNEL.json, FEEDURL taken as a folder.
function feedUrlOf(feedUrl, channel) {
  let folder;
  try {
    folder = new URL(feedUrl instanceof URL ? feedUrl.href : feedUrl);
  } catch {
    throw new TypeError(`feedUrl must be an absolute http:, https: or file: URL, not ${JSON.stringify(String(feedUrl))}`);
  }
  if (!['http:', 'https:', 'file:'].includes(folder.protocol)) {
    throw new TypeError(`feedUrl must be an http:, https: or file: URL, not ${folder.protocol}`);
  }
  folder.search = '';
  folder.hash = '';
  if (!folder.pathname.endsWith('/')) folder.pathname += '/';
  return { folder, feed: new URL(`${channel}.json`, folder) };
}

function createCheckForUpdate({ checkPath, checkDelay, checkNumber, defaultKeysDir, defaultPendingDir }) {
  return async function checkForUpdate(options) {
    if (options === null || typeof options !== 'object') throw new TypeError('options must be an object');
    const {
      channel = 'latest',
      installedArchive,
      signal,
      idleTimeoutMs,
      minBytesPerSecond,
      graceMs,
      maxFeedBytes = DEFAULT_MAX_FEED_BYTES,
      keysDir = defaultKeysDir(),
      pendingDir = defaultPendingDir(),
      prereleases = false,
    } = options;
    if (typeof channel !== 'string' || !CHANNEL.test(channel)) {
      throw new TypeError(`channel must be a plain name such as "latest" or "beta", not ${shown(channel)}`);
    }
    checkPath('installedArchive', installedArchive);
    checkPath('keysDir', keysDir);
    checkPath('pendingDir', pendingDir);
    if (typeof prereleases !== 'boolean') throw new TypeError(`prereleases must be true or false, not ${typeof prereleases}`);
    if (idleTimeoutMs !== undefined) checkDelay('idleTimeoutMs', idleTimeoutMs, 1);
    if (minBytesPerSecond !== undefined) checkNumber('minBytesPerSecond', minBytesPerSecond, 0);
    if (graceMs !== undefined) checkDelay('graceMs', graceMs, 0);
    checkNumber('maxFeedBytes', maxFeedBytes, 1, true);
    const { folder, feed: feedUrl } = feedUrlOf(options.feedUrl, channel);

    // Settled before the network: a broken trust file trusts nothing.
    let installed;
    try {
      installed = await trust.installedTrust(keysDir);
    } catch (err) {
      throw err instanceof trust.TrustError ? failure(err.reason, err.message) : err;
    }
    const bytes = await readFeed(feedUrl, { maxBytes: maxFeedBytes, signal, idleTimeoutMs, minBytesPerSecond, graceMs });
    const feed = trust.parseJson(bytes);
    if (feed === null || typeof feed !== 'object' || Array.isArray(feed)) {
      throw invalid(feedUrl, feed === undefined ? 'not JSON (or nested too deep)' : 'not a JSON object');
    }
    const format = feed.kavrelFeed;
    if (!FEED_FORMATS.includes(format)) {
      throw failure('FEED_FORMAT', `the feed ${feedUrl.href} has format ${shown(format)}; this module reads formats 1 and 2`, {
        format: typeof format === 'number' ? format : null,
      });
    }
    let body = feed;
    let signed = null;
    if (format === 1 && installed) {
      throw failure('FEED_UNSIGNED', `the feed ${feedUrl.href} is not signed (format 1), and this installation takes only signed updates`);
    }
    if (format === 2) {
      signed = readSignedFeed(feed, feedUrl, installed);
      body = signed.payload;
      if (body.channel !== channel) {
        throw failure('FEED_CHANNEL', `the feed ${feedUrl.href} is the feed of the channel ${shown(body.channel)}, not ${channel}`);
      }
    }
    let feeds = null;
    if (installed) {
      if (Date.now() > signed.expires) {
        throw failure('FEED_EXPIRED', `the feed ${feedUrl.href} expired at ${body.expires}: updates cannot be verified until the publisher's feed is fresh`, {
          expires: body.expires,
        });
      }
      feeds = await readState(pendingDir);
      const newest = Object.prototype.hasOwnProperty.call(feeds, feedUrl.href) ? feeds[feedUrl.href] : 0;
      if (body.sequence < newest) {
        throw failure('FEED_ROLLBACK', `the feed ${feedUrl.href} has sequence ${body.sequence}, older than the ${newest} this installation has seen`, {
          sequence: body.sequence,
          newestSequence: newest,
        });
      }
    }
    const latest = latestRelease(body, feedUrl, folder, prereleases, format);
    if (latest !== null && format === 2) {
      const keys = signed.current ? signed.current.keys : null;
      const st = trusted(() => trust.readStatement(latest.statement, keys, `the release statement of ${latest.version} in the feed ${feedUrl.href}`));
      checkAgrees(st, latest, channel, feedUrl);
    }
    if (feeds && !(feeds[feedUrl.href] >= body.sequence)) {
      delete feeds[feedUrl.href];
      await writeState(pendingDir, { ...feeds, [feedUrl.href]: body.sequence });
    }
    if (latest === null) return null;
    const installedVersion = await readArchiveVersion(installedArchive);
    if (!isNewer(latest.version, installedVersion)) return null;
    const installedSha256 = await sha256Of(installedArchive);
    const patch = latest.patches.find((p) => p.baseSha256 === installedSha256) || null;
    return {
      version: latest.version,
      channel,
      feedUrl: feedUrl.href,
      installedVersion,
      installedSha256,
      sha256: latest.archive.sha256,
      size: latest.archive.size,
      manifest: latest.manifest,
      archive: latest.archive,
      patch,
      kind: patch ? 'patch' : 'full',
      bytes: patch ? patch.size : latest.archive.size,
      statement: latest.statement,
      releaseKeys: signed ? signed.releaseKeys : null,
      signed: Boolean(installed),
      sequence: signed ? body.sequence : null,
      expires: signed ? body.expires : null,
      keysDir,
    };
  };
}

module.exports = { createCheckForUpdate, FEED_FORMATS, DEFAULT_MAX_FEED_BYTES, printable };
