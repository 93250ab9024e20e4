// Compiled with tsc --strict --noEmit by scripts/test-node.sh: the
// declarations describe what an app writes against them.
import {
  createClient,
  readProtectedFile,
  tokenPathFromArgv,
  relaunch,
  launchArgs,
  appArgs,
  handlerArgs,
  lastLaunchFailure,
  DEFAULT_MAX_CONCURRENT,
  KavrelRefusedError,
  KavrelRefusalReason,
  KavrelStageRefusedError,
  KavrelUpdateError,
  checkForUpdate,
  downloadUpdate,
  stageUpdate,
  readArchiveVersion,
  compareVersions,
} from '../index';
import { electronBuilderHooks, forgePostPackage } from '../build-tools';

async function main(): Promise<void> {
  const kavrel = createClient({ tokenPath: tokenPathFromArgv(), maxConcurrent: DEFAULT_MAX_CONCURRENT });
  const config: Buffer = await kavrel.readProtectedFile('config.json.sealed', { timeoutMs: 500 });
  const other: Buffer = await readProtectedFile('f', { tokenPath: 't', runTimeoutMs: 1000 });
  console.log(config.length + other.length);
}

main().catch((err: unknown) => {
  const e = err as Partial<KavrelRefusedError>;
  const reason: KavrelRefusalReason | undefined = e.reason;
  if (e.code === 'KAVREL_REFUSED' && reason === 'NOT_LAUNCHED_KAVREL') console.log(e.clientMessage);
});

const hooks = electronBuilderHooks({ keyset: 'k', seal: 'kavrel-seal', client: 'kavrel-client.exe' });
export const afterPack = hooks.afterPack;
export const postPackage = forgePostPackage({ executableName: 'Kavrel' });

// A restart through the client, with Electron's app (here a stand-in of its shape).
const app = { relaunch(o: { execPath: string; args: string[] }): void { void o; }, exit(): void {} };
const args: string[] = launchArgs({ execPath: 'C:\\Kavrel\\Kavrel.exe' });
relaunch({ app, args });
const own: string[] = appArgs(['Kavrel.exe', '--token', 'T', '--', 'kavrel://x']);
const handler: string[] = handlerArgs();
void own;
void handler;
// A refused restart, at the next start.
const failure = lastLaunchFailure({ pendingDir: 'C:\\Kavrel\\update' });
if (failure !== null) {
  const line: string = `${failure.at.toISOString()} ${failure.message} ${failure.file ?? ''}`;
  void line;
}

export async function update(sha256: string): Promise<string | null> {
  const installed = await readArchiveVersion('resources/app.asar');
  const staged = await stageUpdate({ pendingDir: 'update', manifest: 'asar.key', patch: 'p', installedArchive: 'resources/app.asar', sha256 });
  await stageUpdate({ pendingDir: 'update', manifest: Buffer.alloc(0), archive: 'app.asar', sha256 }).catch((err: unknown) => {
    const e = err as Partial<KavrelStageRefusedError>;
    if (e.reason === 'DIGEST_MISMATCH') console.log(e.expectedSha256, e.actualSha256);
    if (e.reason === 'PENDING_IN_USE' && e.retryable === true) console.log(e.cause);
  });
  return installed !== null && staged.version !== null && compareVersions(staged.version, installed) > 0 ? staged.version : null;
}

export async function download(installDir: string, signal: AbortSignal): Promise<string | null> {
  const update = await checkForUpdate({
    feedUrl: 'https://updates.invalid/kavrel/',
    channel: 'beta',
    prereleases: true,
    keysDir: `${installDir}/keys`,
    pendingDir: `${installDir}/update`,
    installedArchive: `${installDir}/resources/app.asar`,
  }).catch((err: unknown) => {
    const e = err as Partial<KavrelUpdateError>;
    if (e.reason === 'FEED_EXPIRED') console.log(`updates cannot be verified since ${e.expires}`);
    if (e.reason === 'FEED_ROLLBACK') console.log(e.sequence, e.newestSequence);
    return null;
  });
  if (update === null) return null;
  const signed: boolean = update.signed;
  const statement: Buffer | null = update.statement;
  console.log(signed, update.sequence, update.expires, update.releaseKeys?.length);
  if (statement !== null) {
    const staged = await stageUpdate({ pendingDir: 'update', manifest: update.manifest, archive: 'app.asar', sha256: update.sha256,
      size: update.size, statement, releaseKeys: update.releaseKeys, keysDir: update.keysDir }).catch((err: unknown) => {
      const e = err as Partial<KavrelStageRefusedError>;
      if (e.reason === 'PATCH_SIZE') console.log(e.expectedSize, e.patchSize);
      return null;
    });
    console.log(staged?.statement, staged?.releaseKeys);
  }
  const bytes: number = update.bytes;
  const kind: 'patch' | 'full' = update.kind;
  console.log(bytes, kind, update.patch?.baseSha256);
  try {
    const done = await downloadUpdate(update, {
      pendingDir: `${installDir}/update`,
      installedArchive: `${installDir}/resources/app.asar`,
      signal,
      onProgress: (p) => console.log(p.file, p.bytes, p.total, p.bytesPerSecond, p.fallback?.reason),
      minBytesPerSecond: 512,
      graceMs: 60000,
      retryDelayMs: 2000,
    });
    if (done.kind === 'staged') return done.version;
    for (const r of [...done.retries, ...done.restarted]) console.log(r.file, r.message);
    return done.fallback === null ? done.version : `${done.version} (${done.fallback.reason})`;
  } catch (err: unknown) {
    const e = err as Partial<KavrelUpdateError>;
    if (e.reason === 'BUSY' && e.retryable === true) return null;
    if (e.reason === 'NETWORK') console.log(e.cause, e.retries?.map((r) => r.delayMs));
    if (e.reason === 'TOO_SLOW') console.log(e.minBytesPerSecond, e.graceMs);
    throw err;
  }
}
