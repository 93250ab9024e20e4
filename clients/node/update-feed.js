'use strict';
// checkForUpdate: reads a channel's feed (the format kavrel-seal publish
// writes, cmd/kavrel-seal/feed.md in the source tree) and says whether it
// holds a release newer than the installed archive, and which download
// makes it: the patch made from the installed archive's exact bytes, else
// the whole archive. The feed is not trusted for safety (the launch installs
// only what the signed manifest vouches for, and only forward); it is
// checked so that a broken or hostile one costs bounded memory and time and
// sends the download nowhere but the feed's own folder.

const crypto = require('node:crypto');
// The installed archive, as a file (never into it).
const fs = require('./archive-fs');
const { readArchiveVersion, isValidVersion, compareVersions, isNewer } = require('./asar-version');
const { open, failure, abortError } = require('./fetch-url');

const FEED_FORMAT = 1;
const DEFAULT_MAX_FEED_BYTES = 4 * 1024 * 1024;
const CHANNEL = /^[A-Za-z0-9_][A-Za-z0-9._-]{0,63}$/;
const SHA256 = /^[0-9a-f]{64}$/;
const BASE64 = /^(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?$/;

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

// A path of the feed as a URL inside the feed's folder, or a refusal.
function inside(feedUrl, folder, p, what) {
  if (typeof p !== 'string' || p === '') throw invalid(feedUrl, `${what} has no path`);
  let u;
  try {
    u = new URL(p, feedUrl);
  } catch {
    throw invalid(feedUrl, `${what} path ${JSON.stringify(p)} is not a URL path`);
  }
  if (u.origin !== folder.origin || u.protocol !== folder.protocol || !u.href.startsWith(folder.href) || u.search || u.hash) {
    throw failure('OUTSIDE_FEED', `the feed ${feedUrl.href} names ${JSON.stringify(p)} for ${what}, outside its folder ${folder.href}`);
  }
  return u;
}

function fileOf(feedUrl, folder, entry, what) {
  if (entry === null || typeof entry !== 'object') throw invalid(feedUrl, `${what} is not an object`);
  if (!Number.isSafeInteger(entry.size) || entry.size < 0) throw invalid(feedUrl, `${what} has no valid size`);
  if (typeof entry.sha256 !== 'string' || !SHA256.test(entry.sha256)) throw invalid(feedUrl, `${what} has no valid sha256`);
  return { url: inside(feedUrl, folder, entry.path, what).href, size: entry.size, sha256: entry.sha256 };
}

// The highest release the channel offers, checked whole.
function latestRelease(feed, feedUrl, folder) {
  if (feed === null || typeof feed !== 'object' || Array.isArray(feed)) throw invalid(feedUrl, 'not a JSON object');
  if (feed.kavrelFeed !== FEED_FORMAT) {
    throw failure('FEED_FORMAT', `the feed ${feedUrl.href} has format ${JSON.stringify(feed.kavrelFeed)}; this module reads format ${FEED_FORMAT}`, {
      format: feed.kavrelFeed,
    });
  }
  if (!Array.isArray(feed.releases)) throw invalid(feedUrl, 'no releases list');
  let best = null;
  for (const r of feed.releases) {
    if (r === null || typeof r !== 'object' || !isValidVersion(r.version)) continue;
    // A release channel offers no prerelease, whatever an entry says.
    if (feed.prereleases !== true && r.version.split('+')[0].includes('-')) continue;
    if (best === null || compareVersions(r.version, best.version) > 0) best = r;
  }
  if (best === null) return null;
  const what = `release ${best.version}`;
  const archive = fileOf(feedUrl, folder, best.archive, `${what}'s archive`);
  const m = best.manifest;
  if (m === null || typeof m !== 'object' || typeof m.base64 !== 'string' || !BASE64.test(m.base64) || m.base64.length > 8192) {
    throw invalid(feedUrl, `${what} has no valid manifest`);
  }
  if (!Array.isArray(best.patches)) throw invalid(feedUrl, `${what} has no patches list`);
  const patches = best.patches.map((p, i) => {
    const file = fileOf(feedUrl, folder, p, `${what}'s patch ${i}`);
    if (typeof p.baseSha256 !== 'string' || !SHA256.test(p.baseSha256)) throw invalid(feedUrl, `${what}'s patch ${i} has no valid baseSha256`);
    return { ...file, baseSha256: p.baseSha256 };
  });
  return { version: best.version, archive, manifest: Buffer.from(m.base64, 'base64'), patches };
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

function createCheckForUpdate({ checkPath, checkDelay, checkNumber }) {
  return async function checkForUpdate(options) {
    if (options === null || typeof options !== 'object') throw new TypeError('options must be an object');
    const { channel = 'latest', installedArchive, signal, idleTimeoutMs, minBytesPerSecond, graceMs, maxFeedBytes = DEFAULT_MAX_FEED_BYTES } = options;
    if (typeof channel !== 'string' || !CHANNEL.test(channel)) {
      throw new TypeError(`channel must be a plain name such as "latest" or "beta", not ${JSON.stringify(channel)}`);
    }
    checkPath('installedArchive', installedArchive);
    if (idleTimeoutMs !== undefined) checkDelay('idleTimeoutMs', idleTimeoutMs, 1);
    if (minBytesPerSecond !== undefined) checkNumber('minBytesPerSecond', minBytesPerSecond, 0);
    if (graceMs !== undefined) checkDelay('graceMs', graceMs, 0);
    checkNumber('maxFeedBytes', maxFeedBytes, 1, true);
    const { folder, feed: feedUrl } = feedUrlOf(options.feedUrl, channel);

    const bytes = await readFeed(feedUrl, { maxBytes: maxFeedBytes, signal, idleTimeoutMs, minBytesPerSecond, graceMs });
    let feed;
    try {
      feed = JSON.parse(bytes.toString('utf8'));
    } catch (err) {
      throw invalid(feedUrl, `not JSON (${err.message})`);
    }
    const latest = latestRelease(feed, feedUrl, folder);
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
    };
  };
}

module.exports = { createCheckForUpdate, FEED_FORMAT, DEFAULT_MAX_FEED_BYTES };
