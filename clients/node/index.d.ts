// Needs Node's own types: install @types/node (any version for Node 18 or
// later) in the project that type-checks against this module. Electron's
// own types (the `electron` package) bring them along.
/// <reference types="node" />

/**
 * The value after `--token` (or `--token=VALUE`) in `argv`, looked for only
 * before the first `--`: an argument given to Kavrel never names the token.
 * Throws a `KavrelNoTokenError` without one.
 */
export function tokenPathFromArgv(argv?: readonly string[]): string;

/**
 * Kavrel's own arguments (files to open, links): those after the `--` that
 * follows the token, as kavrel-client starts Kavrel (`--token PATH --
 * ARGS`). Works on `process.argv` (the default) and on the `commandLine` of
 * Electron's `second-instance` event. `[]` when there is no token before
 * the first `--` (a start that did not go through kavrel-client) or
 * nothing after it. Throws a `TypeError` for anything but an array of
 * strings.
 */
export function appArgs(argv?: readonly string[]): string[];

/**
 * Options of one read. Every option is checked before the client runs: a
 * value of the wrong type rejects with a `TypeError`, a number that is not
 * finite, is negative (or below its minimum) or, where it counts something,
 * not an integer rejects with a `RangeError`.
 */
export interface ReadOptions {
  /** kavrel-client's path; default: `kavrel-client(.exe)` beside `process.execPath`. */
  clientPath?: string;
  /** The launch token's path, from `tokenPathFromArgv()`. */
  tokenPath: string;
  /**
   * How long a token that is still being written is waited for, in
   * milliseconds from the first run's start; default 2000, at least 0, at
   * most 2147483647 (the longest delay a Node timer holds).
   */
  timeoutMs?: number;
  /**
   * The longest one client run may take, in milliseconds; default 30000,
   * at least 1, at most 2147483647. A run that takes longer is killed and the read rejects
   * with a `KavrelClientTimeoutError`.
   */
  runTimeoutMs?: number;
  /** Largest payload accepted, in bytes; default: the largest Buffer. An integer, at least 0. */
  maxBuffer?: number;
}

/**
 * The exact payload bytes of a protected (sealed) file. A `file` inside an
 * archive (`.../resources/app.asar/config.json.sealed`) is read with
 * Electron's `fs` and handed to the client as an owner-only temporary copy,
 * removed afterwards; `fs`'s own error (`ENOENT`, ...) rejects when it
 * cannot be read. Runs that are not
 * bound to a client made with `createClient` share a limit of
 * `DEFAULT_MAX_CONCURRENT` runs in flight per `clientPath`.
 *
 * Rejects with:
 * - `KavrelRefusedError` when the client refused (exit status 2);
 * - `KavrelClientTimeoutError` when a client run hung;
 * - `TypeError` / `RangeError` for options (see `ReadOptions`);
 * - Node's own errors from `child_process.execFile`, with `attempts` and
 *   `stderr` added (`NodeClientError`).
 */
export function readProtectedFile(file: string, options: ReadOptions): Promise<Buffer>;

/** Runs in flight per client when `maxConcurrent` is not given: 4. */
export const DEFAULT_MAX_CONCURRENT: number;

export interface ClientOptions extends Partial<ReadOptions> {
  /**
   * At most this many client runs at once for this client; the others wait
   * their turn. An integer, at least 1; default `DEFAULT_MAX_CONCURRENT`.
   */
  maxConcurrent?: number;
}

export interface KavrelClient {
  readonly clientPath: string;
  readonly tokenPath: string | undefined;
  readonly maxConcurrent: number;
  /** As `readProtectedFile`, with this client's options as defaults. */
  readProtectedFile(file: string, options?: Partial<ReadOptions>): Promise<Buffer>;
}

/** Throws `TypeError` / `RangeError` for options of the wrong type or range. */
export function createClient(options?: ClientOptions): KavrelClient;

export interface KavrelNoTokenError extends Error {
  code: 'KAVREL_NO_TOKEN';
}

/**
 * Why the client refused, stable across versions (the client's own text is
 * in `clientMessage`):
 * - `TOKEN_NOT_READY`: the launch token was still missing or incomplete after
 *   `timeoutMs` (also a wrong `tokenPath`); `timedOut` is set.
 * - `TOKEN_UNUSABLE`: the token path exists but cannot be a token (not a
 *   regular file, another user's file).
 * - `NOT_LAUNCHED_KAVREL`: the token names another process; only the process
 *   that kavrel-client launched may read protected files.
 * - `FILE_DAMAGED`: the protected file is changed, cut short, not sealed, or
 *   sealed with another key set.
 * - `FILE_UNREADABLE`: the protected file cannot be opened or read (missing,
 *   a folder, no permission).
 * - `KEY_SET_UNUSABLE`: `kavrel-client.keyset.json` beside the client is
 *   missing or broken.
 * - `CLIENT_FAILED`: anything else the client reported.
 */
export type KavrelRefusalReason =
  | 'TOKEN_NOT_READY'
  | 'TOKEN_UNUSABLE'
  | 'NOT_LAUNCHED_KAVREL'
  | 'FILE_DAMAGED'
  | 'FILE_UNREADABLE'
  | 'KEY_SET_UNUSABLE'
  | 'CLIENT_FAILED';

/**
 * kavrel-client refused (exit status 2). `message` is the client's first
 * line without `panic: `, except after a token wait, where it says which
 * token was waited for and how long, then the client's line, and for
 * `NOT_LAUNCHED_KAVREL`, where it says in English that another process
 * than the launched Kavrel asked.
 */
export interface KavrelRefusedError extends Error {
  code: 'KAVREL_REFUSED';
  reason: KavrelRefusalReason;
  /** The first line of the client's report, without `panic: `. */
  clientMessage: string;
  stderr: string;
  exitCode: 2;
  /** How many times the client ran for this read, the checks of the token alone included. */
  attempts: number;
  /** Set when the token was still not ready after `timeoutMs`. */
  timedOut?: true;
  /** With `timedOut`: how long the token was waited for, in milliseconds. */
  waitedMs?: number;
}

/** A client run took longer than `runTimeoutMs` and was killed. */
export interface KavrelClientTimeoutError extends Error {
  code: 'KAVREL_CLIENT_TIMEOUT';
  runTimeoutMs: number;
  attempts: number;
  stderr: string;
}

/**
 * Node's own failure to run the client, passed on as `execFile` gave it:
 * `code` `'ENOENT'` (no client at `clientPath`), `'EACCES'` (not
 * executable), `'ERR_CHILD_PROCESS_STDIO_MAXBUFFER'` (payload larger than
 * `maxBuffer`), or a `signal` when the client was killed from outside.
 */
export interface NodeClientError extends NodeJS.ErrnoException {
  signal?: NodeJS.Signals | null;
  attempts: number;
  stderr: string;
}

/**
 * The `verify-kavrel` arguments of the documented layout, as absolute paths:
 * `-key DIR/keys -asar RESOURCES/app.asar -bin EXECPATH -next DIR/update`,
 * DIR being the folder of `execPath` (default `process.execPath`) and
 * RESOURCES `resourcesPath` (default `process.resourcesPath`, else
 * `DIR/resources`).
 */
export function launchArgs(where?: { execPath?: string; resourcesPath?: string }): string[];

/**
 * The arguments for `app.setAsDefaultProtocolClient(scheme, CLIENT, args)`
 * on Windows: `launchArgs(where)`, each quoted for a Windows command line
 * (Electron joins them with spaces as they are), then `--`. Electron writes
 * `"CLIENT" ARGS -- "%1"`.
 */
export function handlerArgs(where?: { execPath?: string; resourcesPath?: string }): string[];

/** Electron's `app`, as far as `relaunch` uses it. */
export interface RelaunchApp {
  relaunch(options: { execPath: string; args: string[] }): void;
  exit(exitCode?: number): void;
}

export interface RelaunchOptions {
  /** kavrel-client's path; default: `kavrel-client(.exe)` beside `process.execPath`. */
  clientPath?: string;
  /**
   * The client's whole command line; default `launchArgs()`, then `--` and
   * `appArgs()` when this Kavrel was given any, so the restart reopens them.
   */
  args?: string[];
  /** Electron's `app`; default `require('electron').app`. */
  app?: RelaunchApp;
  /** This Kavrel's exit status; default 0. */
  exitCode?: number;
}

/**
 * Ends this Kavrel and, once it has ended, starts kavrel-client with
 * `args`: the restart is checked (and installs a pending update) as a start
 * from the shortcut is. Works without a token too, for a Kavrel that was
 * started directly. Throws a `KavrelNoClientError` when there is no client
 * at `clientPath` (nothing ends then), `TypeError` for options.
 */
export function relaunch(options?: RelaunchOptions): void;

/** A refused restart's stop report, from `lastLaunchFailure()`. */
export interface LaunchFailure {
  /** The report's first line without `panic: `, as the client escapes it. */
  message: string;
  /** The `kavrel-client: file="..."` line's file, when the report has one. */
  file: string | null;
  /** The whole report, as the launch wrote it to stderr. */
  report: string;
  /** When the launch wrote it. */
  at: Date;
}

/**
 * The stop report of the last launch started by `relaunch()` that refused,
 * which it left in the pending folder (`pendingDir`, default `update`
 * beside `process.execPath`); read once and removed. `null` when there is
 * none.
 */
export function lastLaunchFailure(options?: { pendingDir?: string }): LaunchFailure | null;

export interface KavrelNoClientError extends Error {
  code: 'KAVREL_NO_CLIENT';
  clientPath: string;
}

/**
 * The version of an `app.asar`: the `version` of the `package.json` at its
 * root, read with the same rule as kavrel-client's launch (a valid semantic
 * version, the file packed inside the archive, within the size caps). `null`
 * when the archive has none; rejects only when the file cannot be read.
 */
export function readArchiveVersion(file: string): Promise<string | null>;

/**
 * Semantic version 2.0.0 precedence of two valid versions: -1, 0 or 1
 * (build metadata ignored). Throws a `TypeError` for an invalid version.
 */
export function compareVersions(a: string, b: string): -1 | 0 | 1;

interface StageUpdateCommon {
  /** The pending-update folder (`update`), made when missing. */
  pendingDir: string;
  /** The new archive's manifest (`asar.key` from `kavrel-seal pending`): a path or its bytes. */
  manifest: string | Uint8Array;
  /** The new archive's SHA-256, 64 hexadecimal digits, as the update feed gives it. */
  sha256: string;
  /**
   * The new archive's size in bytes (the signed statement's): the staged
   * archive must have it, and a patch whose header names another size is
   * refused before it is applied (`PATCH_SIZE`).
   */
  size?: number;
  /**
   * The release statement (`release.json`'s bytes, `Update.statement`).
   * Required when `keysDir` holds `release-keys.json`; written into
   * `pendingDir` as `release.json`.
   */
  statement?: Uint8Array | null;
  /**
   * The publisher's trust file (`Update.releaseKeys`), only with
   * `statement`; written into `pendingDir` as `release-keys.json`.
   */
  releaseKeys?: Uint8Array | null;
  /**
   * The folder holding the installation's `release-keys.json`; default the
   * `keys` folder beside `process.execPath`. Read, never written.
   */
  keysDir?: string;
}

export interface StageArchiveOptions extends StageUpdateCommon {
  /** The whole new `app.asar`. */
  archive: string;
  /** When given, an archive that is not newer than this one is refused. */
  installedArchive?: string;
}

export interface StagePatchOptions extends StageUpdateCommon {
  /** A bsdiff 4 patch from `installedArchive` to the new archive. */
  patch: string;
  /** The installed `app.asar`: the patch's base, and the version to be newer than. */
  installedArchive: string;
  /** kavrel-client's path; default: beside `process.execPath`. */
  clientPath?: string;
  /** The longest the patch may take, in milliseconds; default 600000, at most 2147483647. */
  runTimeoutMs?: number;
}

export interface StagedUpdate {
  /** The staged archive's version, read from the staged bytes; `null` when it has none. */
  version: string | null;
  /** The staged archive's SHA-256 (lower case). */
  sha256: string;
  /** `pendingDir/app.asar`. */
  archive: string;
  /** `pendingDir/asar.key`. */
  manifest: string;
  /** `pendingDir/release.json`, or `null` when no statement was staged. */
  statement: string | null;
  /** `pendingDir/release-keys.json`, or `null` when no trust file was staged. */
  releaseKeys: string | null;
}

/**
 * Writes a pending pair for the next launch: checks the statement (with
 * trust, under the installed keys advanced along `releaseKeys`) names the
 * archive and the manifest, makes the new archive under a staging name
 * (copied, or made with `kavrel-client -method patch`), flushes it, checks
 * its size, SHA-256, the statement's version and (with `installedArchive`)
 * that it is newer; only then removes the old `asar.key`, renames the
 * archive to `app.asar`, writes `release-keys.json` and `release.json` (or
 * removes old ones), and writes `asar.key` last. Refusals reject with a
 * `KavrelStageRefusedError` and leave `pendingDir`'s files as they were.
 * The version is read only from an archive whose SHA-256 matched. Inside
 * Electron, archives are read and copied through `original-fs`.
 */
export function stageUpdate(options: StageArchiveOptions | StagePatchOptions): Promise<StagedUpdate>;

/**
 * - `PATCH_FAILED`: kavrel-client could not apply the patch (`clientMessage`).
 * - `PATCH_SIZE`: the patch's header names another size than `size`
 *   (`expectedSize`, `patchSize`); the client did not run.
 * - `SIZE_MISMATCH`: the new archive has another size than `size`
 *   (`expectedSize`, `actualSize`).
 * - `DIGEST_MISMATCH`: the new archive is not the one the feed announced.
 * - `STATEMENT_INVALID`: the installation trusts release keys and no
 *   statement was given, or it is not one, or no trusted key signed it.
 * - `STATEMENT_MISMATCH`: the statement names another archive (size,
 *   SHA-256, version) or manifest.
 * - `KEYS_INVALID`: `releaseKeys` does not verify (from the installed
 *   root, or from its own root 1 without one).
 * - `KEYS_UNUSABLE`: `keysDir/release-keys.json` exists but cannot be read,
 *   parsed or verified.
 * - `NOT_NEWER`: the new archive's version is not above `installedArchive`'s,
 *   or it has none.
 * - `PENDING_IN_USE` (Windows): `pendingDir`'s `app.asar` or `asar.key` is
 *   held by a launch installing from it (`cause`: EPERM, EBUSY or EACCES);
 *   `retryable` is true: stage again once that launch has ended.
 */
export interface KavrelStageRefusedError extends Error {
  code: 'KAVREL_STAGE_REFUSED';
  reason:
    | 'PATCH_FAILED'
    | 'PATCH_SIZE'
    | 'SIZE_MISMATCH'
    | 'DIGEST_MISMATCH'
    | 'NOT_NEWER'
    | 'PENDING_IN_USE'
    | 'STATEMENT_INVALID'
    | 'STATEMENT_MISMATCH'
    | 'KEYS_INVALID'
    | 'KEYS_UNUSABLE';
  retryable?: boolean;
  expectedSize?: number;
  actualSize?: number;
  patchSize?: number;
  cause?: unknown;
  clientMessage?: string;
  stderr?: string;
  expectedSha256?: string;
  actualSha256?: string;
  version?: string | null;
  installedVersion?: string | null;
}

/** Electron's `login` event's details, handed to `onLogin`. */
export interface NetLoginInfo {
  isProxy: boolean;
  scheme: string;
  host: string;
  port: number;
  realm: string;
}

/** How the requests reach the network (see docs/updates.md, "Proxies, private feeds and Electron's network"). */
export interface NetOptions {
  /**
   * The app's request headers (a private feed's `Authorization`), sent only
   * to the origin of the URL asked for, never on after a redirect to
   * another origin. `Range`, `Accept-Encoding`, `Host`,
   * `Proxy-Authorization` and the connection's own headers are refused.
   */
  headers?: Record<string, string>;
  /** Inside Electron's main process: the session whose network settings are used; default `session.defaultSession`. */
  session?: object;
  /**
   * Inside Electron's main process: a login a proxy or a server asks for;
   * `null` (or no `onLogin`) refuses it (`PROXY_AUTH` for a proxy).
   */
  onLogin?: (authInfo: NetLoginInfo) => { username: string; password: string } | null | Promise<{ username: string; password: string } | null>;
}

export interface CheckForUpdateOptions extends NetOptions {
  /**
   * The feed folder's URL (http:, https: or file:), as `kavrel-seal publish
   * --out` made it; the feed is `CHANNEL.json` in it.
   */
  feedUrl: string | URL;
  /** The channel (`latest`, `beta`, ...): 1 to 64 of A-Z a-z 0-9 . _ -; default `latest`. */
  channel?: string;
  /**
   * Instead of `channel`: 1 to 8 channels read together (`['beta',
   * 'latest']`), each feed verified on its own; the highest release any of
   * them offers wins, and `Update.channel` names its feed.
   */
  channels?: readonly string[];
  /** The installed `app.asar`: its version decides "newer", its SHA-256 the patch. */
  installedArchive: string;
  signal?: AbortSignal;
  /** The longest wait for data, in milliseconds; default 30000. */
  idleTimeoutMs?: number;
  /** As for `downloadUpdate`: the feed's request must keep this average rate after `graceMs`. */
  minBytesPerSecond?: number;
  graceMs?: number;
  /** The largest feed read; default 4194304 (4 MiB). */
  maxFeedBytes?: number;
  /**
   * The folder holding the installation's trust file `release-keys.json`
   * (the launch's `-key`); default the `keys` folder beside
   * `process.execPath`. When the file is there, only a signed feed is
   * taken. Read, never written.
   */
  keysDir?: string;
  /**
   * Where the newest verified feed sequence is kept (`feed-state.json`);
   * default the `update` folder beside `process.execPath`. Written only
   * for a feed verified under trusted keys.
   */
  pendingDir?: string;
  /**
   * Whether the app takes prerelease versions (`2.0.0-beta.1`); default
   * false. The feed's own `prereleases` flag never decides it.
   */
  prereleases?: boolean;
}

/** A file of a release, as the feed gives it: its URL resolved inside the feed's folder. */
export interface UpdateFile {
  url: string;
  size: number;
  /** SHA-256, 64 lower-case hexadecimal digits. */
  sha256: string;
}

export interface UpdatePatch extends UpdateFile {
  /** The SHA-256 of the archive the patch applies to. */
  baseSha256: string;
}

export interface Update {
  /** The new release's version. */
  version: string;
  channel: string;
  /** The feed's own URL. */
  feedUrl: string;
  /** The installed archive's version (`null`: none) and SHA-256. */
  installedVersion: string | null;
  installedSha256: string;
  /** The new archive's SHA-256 and size. */
  sha256: string;
  size: number;
  /** The new archive's manifest (`asar.key`). */
  manifest: Buffer;
  archive: UpdateFile;
  /** The patch made from the installed archive's exact bytes, or `null`. */
  patch: UpdatePatch | null;
  /** What `downloadUpdate` fetches: the patch, else the whole archive. */
  kind: 'patch' | 'full';
  /** How many bytes that is. */
  bytes: number;
  /**
   * The statement's name, first publish time (`YYYY-MM-DDTHH:MM:SSZ`) and
   * notes, `null` when it has none: name and notes bounded (256 and 16384
   * characters) with line breaks and tabs kept and anything else that
   * cannot be printed as `\u{HEX}`.
   */
  releaseName: string | null;
  releaseDate: string | null;
  releaseNotes: string | null;
  /** The statement's rollout, 1 to 100 percent; `null`: every installation. */
  rollout: number | null;
  /** The release statement (`release.json`'s bytes) of a format 2 feed, else `null`. */
  statement: Buffer | null;
  /** The feed's trust file (`release-keys.json`'s bytes) of a format 2 feed, else `null`. */
  releaseKeys: Buffer | null;
  /** True when the feed and the statement verified under keys this installation trusts. */
  signed: boolean;
  /** A format 2 feed's sequence and expiry (`YYYY-MM-DDTHH:MM:SSZ`), else `null`. */
  sequence: number | null;
  expires: string | null;
  /** The `keysDir` checked, for `stageUpdate`. */
  keysDir: string;
}

/**
 * Reads the channel's feed and returns the highest release in it (no
 * prerelease unless `prereleases`) when its version is newer than
 * `installedArchive`'s (the launch's rule), else `null`. With
 * `keysDir/release-keys.json`, the feed must be format 2, signed under the
 * trusted keys (advanced along the feed's trust file), not expired, not
 * older than one seen before, and its statement must verify and agree with
 * it; all of that before any release file is fetched. Rejects with a
 * `KavrelUpdateError` for a feed that cannot be fetched, is not JSON, is
 * larger than `maxFeedBytes`, has another format, names a file outside its
 * folder, or fails those checks. Inside Electron the installed archive and
 * the trust file are read through `original-fs`.
 */
export function checkForUpdate(options: CheckForUpdateOptions): Promise<Update | null>;

export interface DownloadProgress {
  /** The file being fetched. */
  file: 'patch' | 'archive';
  /** Bytes on disk so far (a resumed download starts above 0) and the file's size. */
  bytes: number;
  total: number;
  /** Bytes over the network per second since this call started. */
  bytesPerSecond: number;
  /** Set on the report that starts the whole archive after a patch failed. */
  fallback?: { reason: string; message: string };
}

export interface DownloadUpdateOptions extends NetOptions {
  /** The pending-update folder (`update`), made when missing. */
  pendingDir: string;
  /** The installed `app.asar`; needed for a patch, and to refuse an update that is not newer. */
  installedArchive?: string;
  /** Called at most every 200 ms while a file arrives, and when it is whole. */
  onProgress?: (progress: DownloadProgress) => void;
  /** Cancels: rejects with an `AbortError`, keeping what arrived for the next call. */
  signal?: AbortSignal;
  /** The longest wait for data, in milliseconds; default 30000. */
  idleTimeoutMs?: number;
  /**
   * The lowest average rate of each request, in bytes of body per second
   * since it started, once `graceMs` have passed; below it the request
   * fails with `TOO_SLOW` (not retried). Default 1024; at least 0 (0: no
   * bound).
   */
  minBytesPerSecond?: number;
  /** How long a request may run before its rate counts, in milliseconds; default 30000. */
  graceMs?: number;
  /**
   * Requests again, from where the file ends, after a network failure
   * (`NETWORK`), a connection cut short or an idle timeout; default 3.
   */
  retries?: number;
  /**
   * The wait before the first retry, in milliseconds; default 1000. Each
   * wait doubles (at most 30000) and is drawn from the upper half of that.
   */
  retryDelayMs?: number;
  /** kavrel-client's path (applies a patch); default: beside `process.execPath`. */
  clientPath?: string;
  /** The longest the patch may take, in milliseconds; default 600000. */
  runTimeoutMs?: number;
  /** Passed to `stageUpdate`: the installation's `keys` folder. */
  keysDir?: string;
}

/** One request made again: why, and how long it waited first. */
export interface DownloadRetry {
  file: 'patch' | 'archive';
  /** 1 for the first retry of that file. */
  attempt: number;
  /** The reason of the failure retried (`NETWORK`, `IDLE_TIMEOUT`, `TOO_SHORT`). */
  reason: string;
  message: string;
  delayMs: number;
}

/** A server that answered a range request with the whole file: what was on disk was discarded. */
export interface DownloadRestart {
  file: 'patch' | 'archive';
  discardedBytes: number;
  message: string;
}

export interface DownloadedUpdate extends StagedUpdate {
  /**
   * What was staged: from the patch, or from the whole archive; `'staged'`
   * when `pendingDir` held exactly this release staged already and nothing
   * was fetched (`downloadedBytes` 0).
   */
  kind: 'patch' | 'full' | 'staged';
  /** Bytes that came over the network in this call. */
  downloadedBytes: number;
  /**
   * The bytes of each file an earlier call left that were kept (above 0:
   * resumed); 0 when they were discarded (`restarted`).
   */
  resumedFrom: { patch?: number; archive?: number };
  /** Each request made again after a network failure, a cut connection or an idle timeout. */
  retries: DownloadRetry[];
  /** Each time a server ignored the range asked for and the file started over. */
  restarted: DownloadRestart[];
  /** Why the patch was given up for the whole archive, or `null`. */
  fallback: { reason: string; message: string } | null;
}

/**
 * Downloads what `checkForUpdate` chose into `pendingDir` (as
 * `download-*.part`, never the pair's names), resuming a download an earlier
 * call left, checks its size as it arrives and its SHA-256 at the end, and
 * stages it with `stageUpdate`. A patch that is missing (an HTTP error), has
 * another size or digest, does not apply or gives another archive falls back
 * to the whole archive once (`fallback`); a failing network does not. A
 * `pendingDir` that holds exactly this release staged already resolves at
 * once with `kind: 'staged'`, without a request. A partial download is
 * resumed only when it is a regular file of this user with one link; a
 * link, pipe, folder or other file at its name is removed, never read or
 * written. One download per `pendingDir` at a time, across processes:
 * another one rejects with reason `BUSY`.
 */
export function downloadUpdate(update: Update, options: DownloadUpdateOptions): Promise<DownloadedUpdate>;

/**
 * - `BAD_URL`, `HTTP_STATUS` (`status`), `REDIRECT_LOOP`, `IDLE_TIMEOUT`:
 *   the request failed.
 * - `NETWORK` (`cause`: the system's error, such as `ECONNREFUSED`, or
 *   inside Electron Chromium's, such as `net::ERR_CONNECTION_REFUSED`;
 *   `retryable`): the connection failed or broke, after `retries`.
 * - `PROXY_AUTH` (`status` 407): the proxy asks for a login not given or not taken.
 * - `TOO_SLOW` (`minBytesPerSecond`, `graceMs`): the request's average
 *   rate stayed below `minBytesPerSecond` after `graceMs`.
 * - `FEED_INVALID`, `FEED_FORMAT` (`format`), `FEED_TOO_LARGE`, `OUTSIDE_FEED`: the feed.
 * - With trusted release keys: `FEED_UNSIGNED` (a format 1 feed),
 *   `FEED_SIGNATURE` (not signed by a trusted key), `FEED_EXPIRED`
 *   (`expires`), `FEED_ROLLBACK` (`sequence`, `newestSequence`),
 *   `FEED_STATE_UNUSABLE` (`pendingDir/feed-state.json` unreadable),
 *   `KEYS_UNUSABLE` (the installed trust file).
 * - `FEED_CHANNEL`: a format 2 feed of another channel.
 * - `KEYS_INVALID`: the feed's trust file does not verify.
 * - `STATEMENT_INVALID`, `STATEMENT_MISMATCH`: the release statement does
 *   not verify, or says otherwise than the feed.
 * - `TOO_LONG`, `TOO_SHORT`, `BAD_RANGE`, `DIGEST_MISMATCH`: a download
 *   that is not the file the feed gives.
 * - `NO_SPACE` (`free`, `needed`): not enough room in `pendingDir`.
 * - `BUSY` (`retryable`): another download into `pendingDir` is under way.
 * A download may also reject with a `KavrelStageRefusedError` from staging.
 */
export interface KavrelUpdateError extends Error {
  code: 'KAVREL_UPDATE_FAILED';
  reason:
    | 'BAD_URL'
    | 'HTTP_STATUS'
    | 'REDIRECT_LOOP'
    | 'IDLE_TIMEOUT'
    | 'NETWORK'
    | 'PROXY_AUTH'
    | 'TOO_SLOW'
    | 'FEED_INVALID'
    | 'FEED_FORMAT'
    | 'FEED_TOO_LARGE'
    | 'OUTSIDE_FEED'
    | 'FEED_UNSIGNED'
    | 'FEED_SIGNATURE'
    | 'FEED_EXPIRED'
    | 'FEED_ROLLBACK'
    | 'FEED_CHANNEL'
    | 'FEED_STATE_UNUSABLE'
    | 'ROLLOUT_ID_UNUSABLE'
    | 'KEYS_INVALID'
    | 'KEYS_UNUSABLE'
    | 'STATEMENT_INVALID'
    | 'STATEMENT_MISMATCH'
    | 'TOO_LONG'
    | 'TOO_SHORT'
    | 'BAD_RANGE'
    | 'DIGEST_MISMATCH'
    | 'NO_SPACE'
    | 'BUSY';
  status?: number;
  retryable?: boolean;
  /** `FEED_FORMAT`: the feed's format when it is a number, else `null`. */
  format?: number | null;
  /** `FEED_EXPIRED`: when the feed expired. */
  expires?: string;
  /** `FEED_ROLLBACK`: the feed's sequence and the newest one seen for it. */
  sequence?: number;
  newestSequence?: number;
  /** `NETWORK`: the system's error. */
  cause?: unknown;
  minBytesPerSecond?: number;
  graceMs?: number;
  /** A download's failure: the retries made before it. */
  retries?: DownloadRetry[];
  /** Set when the whole archive failed after the patch had. */
  fallback?: { reason: string; message: string };
}

export interface UpdaterOptions {
  feedUrl: string | URL;
  channel?: string;
  channels?: readonly string[];
  /** `checkForUpdate`'s `prereleases`; default false. */
  allowPrerelease?: boolean;
  /** Download (and stage) as soon as a check finds an update; default true. */
  autoDownload?: boolean;
  /** Default `resources/app.asar` under `process.resourcesPath` inside Electron. */
  installedArchive?: string;
  pendingDir?: string;
  keysDir?: string;
  clientPath?: string;
  runTimeoutMs?: number;
  idleTimeoutMs?: number;
  minBytesPerSecond?: number;
  graceMs?: number;
  maxFeedBytes?: number;
  retries?: number;
  retryDelayMs?: number;
  signal?: AbortSignal;
}

/** electron-updater's UpdateInfo, as far as it means the same here. */
export interface UpdateInfo {
  version: string;
  releaseName: string | null;
  releaseNotes: string | null;
  releaseDate: string | null;
  /** The rollout in percent; 100 when the statement has none. */
  stagingPercentage: number;
  channel: string;
  kind: 'patch' | 'full';
  bytes: number;
  /** What `checkForUpdate` returned. */
  update: Update;
}

/** Why a check offers nothing. */
export interface UpdateNotAvailableInfo {
  /** The highest version the feeds hold, `null` when they hold none. */
  version: string | null;
  /** `NO_RELEASE`: the feeds hold none for this app; `UP_TO_DATE`; `ROLLOUT`: outside this installation's share. */
  reason: 'NO_RELEASE' | 'UP_TO_DATE' | 'ROLLOUT';
  installedVersion?: string | null;
  channel?: string;
  rollout?: number;
}

export interface UpdaterProgress {
  total: number;
  delta: number;
  transferred: number;
  percent: number;
  bytesPerSecond: number;
  file: 'patch' | 'archive';
  fallback?: { reason: string; message: string };
}

export interface UpdateCheckResult {
  isUpdateAvailable: boolean;
  updateInfo: UpdateInfo | UpdateNotAvailableInfo;
  /** The download autoDownload started, else `null`. */
  downloadPromise: Promise<DownloadedUpdate | null> | null;
}

export interface Updater extends NodeJS.EventEmitter {
  autoDownload: boolean;
  /** What the last check found, else `null`. */
  updateInfo: UpdateInfo | null;
  on(event: 'checking-for-update', listener: () => void): this;
  on(event: 'update-available', listener: (info: UpdateInfo) => void): this;
  on(event: 'update-not-available', listener: (info: UpdateNotAvailableInfo) => void): this;
  on(event: 'download-progress', listener: (progress: UpdaterProgress) => void): this;
  on(event: 'update-downloaded', listener: (info: UpdateInfo & { downloadedFile: string; downloaded: DownloadedUpdate }) => void): this;
  on(event: 'update-cancelled', listener: (info: UpdateInfo) => void): this;
  on(event: 'error', listener: (error: Error) => void): this;
  /** `null` after an error went to the `error` listeners; with none, the call rejects. */
  checkForUpdates(): Promise<UpdateCheckResult | null>;
  downloadUpdate(): Promise<DownloadedUpdate | null>;
  /** Check, then download whatever autoDownload says; `null` when there is nothing (or an error was delivered). */
  checkForUpdatesAndDownload(): Promise<{ updateInfo: UpdateInfo; downloaded: DownloadedUpdate } | null>;
  /** `relaunch(options)`: the launch installs the staged update. */
  quitAndInstall(options?: RelaunchOptions): void;
}

/** checkForUpdate and downloadUpdate as an EventEmitter with electron-updater's event names. */
export function createUpdater(options: UpdaterOptions): Updater;
/** Where the installation is: by default the folder of `process.execPath`. */
export interface WholeReleaseWhere {
  execPath?: string;
}
/**
 * Tells the launch that the installed whole release starts: call it once the
 * window is usable. A release never confirmed is replaced by the kept one
 * after two launches. `confirmed` is false when there is nothing to confirm.
 */
export function confirmStart(where?: WholeReleaseWhere): { confirmed: boolean; version: string | null };
/** The launch's last going back to the kept release, reported once; null when none. */
export function rollbackReport(where?: WholeReleaseWhere): { from: string; to: string; why: string } | null;
