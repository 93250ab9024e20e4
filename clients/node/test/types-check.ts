// Compiled with tsc --strict --noEmit by scripts/test-node.sh: the
// declarations describe what an app writes against them.
import {
  createClient,
  readProtectedFile,
  tokenPathFromArgv,
  relaunch,
  launchArgs,
  DEFAULT_MAX_CONCURRENT,
  KavrelRefusedError,
  KavrelRefusalReason,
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
