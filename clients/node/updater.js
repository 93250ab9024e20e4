'use strict';
// createUpdater: checkForUpdate and downloadUpdate as an EventEmitter, with
// electron-updater's event names and payload shapes where they mean the
// same (checking-for-update, update-available, update-not-available,
// download-progress, update-downloaded, update-cancelled, error). Nothing
// here decides what to trust: the two calls do.

const { EventEmitter } = require('node:events');
const path = require('node:path');

const OPTIONS = [
  'feedUrl',
  'channel',
  'channels',
  'allowPrerelease',
  'autoDownload',
  'installedArchive',
  'pendingDir',
  'keysDir',
  'clientPath',
  'runTimeoutMs',
  'idleTimeoutMs',
  'minBytesPerSecond',
  'graceMs',
  'maxFeedBytes',
  'retries',
  'retryDelayMs',
  'signal',
];

// What electron-updater calls UpdateInfo, from an update.
function infoOf(update) {
  return {
    version: update.version,
    releaseName: update.releaseName,
    releaseNotes: update.releaseNotes,
    releaseDate: update.releaseDate,
    stagingPercentage: update.rollout === null ? 100 : update.rollout,
    channel: update.channel,
    kind: update.kind,
    bytes: update.bytes,
    update,
  };
}

function createUpdaterFactory({ findUpdate, downloadUpdate, relaunch }) {
  class Updater extends EventEmitter {
    constructor(options) {
      super();
      if (options === null || typeof options !== 'object') throw new TypeError('options must be an object');
      const unknown = Object.keys(options).filter((k) => !OPTIONS.includes(k));
      if (unknown.length > 0) {
        throw new TypeError(`unknown option${unknown.length > 1 ? 's' : ''} ${unknown.join(', ')}; the options are ${OPTIONS.join(', ')}`);
      }
      for (const name of ['autoDownload', 'allowPrerelease']) {
        if (options[name] !== undefined && typeof options[name] !== 'boolean') throw new TypeError(`${name} must be true or false`);
      }
      this.options = { ...options };
      this.autoDownload = options.autoDownload !== false;
      this.updateInfo = null;
      this.checking = null;
      this.downloading = null;
    }

    // Errors go to the 'error' listeners when there are any (the call then
    // resolves to null), else they reject the call: never both, never
    // neither.
    deliver(err) {
      if (this.listenerCount('error') === 0) throw err;
      this.emit('error', err);
      return null;
    }

    checkOptions() {
      const o = this.options;
      const installedArchive =
        o.installedArchive !== undefined || typeof process.resourcesPath !== 'string'
          ? o.installedArchive
          : path.join(process.resourcesPath, 'app.asar');
      const found = {
        feedUrl: o.feedUrl,
        installedArchive,
        prereleases: o.allowPrerelease === undefined ? false : o.allowPrerelease,
      };
      for (const k of ['channel', 'channels', 'pendingDir', 'keysDir', 'idleTimeoutMs', 'minBytesPerSecond', 'graceMs', 'maxFeedBytes', 'signal']) {
        if (o[k] !== undefined) found[k] = o[k];
      }
      return found;
    }

    // Resolves to { isUpdateAvailable, updateInfo, downloadPromise } (the
    // download's promise when autoDownload started one), or null after an
    // error went to the 'error' listeners. Calls while one runs share it.
    checkForUpdates() {
      if (!this.checking) {
        this.checking = this.check().finally(() => {
          this.checking = null;
        });
      }
      return this.checking;
    }

    async check() {
      this.emit('checking-for-update');
      let found;
      try {
        found = await findUpdate(this.checkOptions());
      } catch (err) {
        return this.deliver(err);
      }
      if (found.update === null) {
        this.updateInfo = null;
        const info = { version: null, ...found.notOffered };
        this.emit('update-not-available', info);
        return { isUpdateAvailable: false, updateInfo: info, downloadPromise: null };
      }
      const info = infoOf(found.update);
      this.updateInfo = info;
      this.emit('update-available', info);
      const downloadPromise = this.autoDownload ? this.downloadUpdate() : null;
      return { isUpdateAvailable: true, updateInfo: info, downloadPromise };
    }

    // Downloads and stages the update the last check found; resolves to
    // what downloadUpdate gave, or null after an error went to the 'error'
    // listeners. Calls while one runs share it.
    downloadUpdate() {
      if (!this.downloading) {
        this.downloading = this.download().finally(() => {
          this.downloading = null;
        });
      }
      return this.downloading;
    }

    async download() {
      const info = this.updateInfo;
      if (info === null) {
        return this.deliver(Object.assign(new Error('no update to download: checkForUpdates found none, or has not run'), { code: 'KAVREL_NO_UPDATE' }));
      }
      const o = this.options;
      const { installedArchive, signal } = this.checkOptions();
      const pendingDir = o.pendingDir === undefined ? path.join(path.dirname(process.execPath), 'update') : o.pendingDir;
      let last = { file: null, bytes: 0 };
      const onProgress = (p) => {
        const delta = p.file === last.file ? p.bytes - last.bytes : p.bytes;
        last = p;
        this.emit('download-progress', {
          total: p.total,
          delta,
          transferred: p.bytes,
          percent: p.total > 0 ? (p.bytes / p.total) * 100 : 100,
          bytesPerSecond: p.bytesPerSecond,
          file: p.file,
          ...(p.fallback ? { fallback: p.fallback } : {}),
        });
      };
      const options = { pendingDir, installedArchive, onProgress, signal };
      for (const k of ['keysDir', 'clientPath', 'runTimeoutMs', 'idleTimeoutMs', 'minBytesPerSecond', 'graceMs', 'retries', 'retryDelayMs']) {
        if (o[k] !== undefined) options[k] = o[k];
      }
      let done;
      try {
        done = await downloadUpdate(info.update, options);
      } catch (err) {
        if (err && err.name === 'AbortError') this.emit('update-cancelled', info);
        return this.deliver(err);
      }
      this.emit('update-downloaded', { ...info, downloadedFile: done.archive, downloaded: done });
      return done;
    }

    // Check, then download what was found whatever autoDownload says:
    // resolves to { updateInfo, downloaded } once it is staged, or null
    // when there is none (or an error went to the 'error' listeners).
    async checkForUpdatesAndDownload() {
      const result = await this.checkForUpdates();
      if (result === null || !result.isUpdateAvailable) return null;
      const downloaded = await (result.downloadPromise || this.downloadUpdate());
      return downloaded === null ? null : { updateInfo: result.updateInfo, downloaded };
    }

    // Restarts into the staged update: the launch installs it.
    quitAndInstall(options) {
      relaunch(options);
    }
  }

  return function createUpdater(options) {
    return new Updater(options);
  };
}

module.exports = { createUpdaterFactory };
