/// <reference types="node" />

/**
 * The value after `--token` (or `--token=VALUE`) in `argv`; throws a
 * `KavrelNoTokenError` without one.
 */
export function tokenPathFromArgv(argv?: readonly string[]): string;

export interface ReadOptions {
  /** kavrel-client's path; default: `kavrel-client(.exe)` beside `process.execPath`. */
  clientPath?: string;
  /** The launch token's path, from `tokenPathFromArgv()`. */
  tokenPath: string;
  /** How long a token that is still being written is waited for; default 2000. */
  timeoutMs?: number;
  /** Largest payload accepted; default: the largest Buffer. */
  maxBuffer?: number;
}

/** The exact payload bytes of a protected (sealed) file. */
export function readProtectedFile(file: string, options: ReadOptions): Promise<Buffer>;

export interface KavrelClient {
  readonly clientPath: string;
  readonly tokenPath: string | undefined;
  readProtectedFile(file: string, options?: Partial<ReadOptions>): Promise<Buffer>;
}

export function createClient(options?: { clientPath?: string; tokenPath?: string }): KavrelClient;

export interface KavrelNoTokenError extends Error {
  code: 'KAVREL_NO_TOKEN';
}

/**
 * kavrel-client refused (exit status 2); `message` is its report's first
 * line without `panic: `.
 */
export interface KavrelRefusedError extends Error {
  code: 'KAVREL_REFUSED';
  stderr: string;
  exitCode: 2;
  /** How many times the client was run. */
  attempts: number;
  /** Set when the token was still not ready after `timeoutMs`. */
  timedOut?: true;
}
