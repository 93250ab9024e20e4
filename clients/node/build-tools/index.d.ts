/** The settings of the build-tool step (`kavrel-client-build-tools`). */
export interface BuildToolSettings {
  /** The publisher's key set file (env KAVREL_KEYSET). */
  keyset?: string;
  /** The kavrel-seal program (env KAVREL_SEAL; default `kavrel-seal` on PATH). */
  seal?: string;
  /**
   * The kavrel-client executable to ship (env KAVREL_CLIENT_EXE), or one per
   * target platform (`{ win32: 'vendor/kavrel-client.exe', linux: 'vendor/kavrel-client' }`).
   */
  client?: string | Partial<Record<'win32' | 'linux', string>>;
  /**
   * The release key's trust file, `release-keys.json` (env KAVREL_RELEASE_KEYS):
   * copied into the app's `keys/`, so the installation takes only updates the
   * release key signed. Never the private key, which the step refuses.
   */
  releaseKeys?: string;
}

/** The context fields of electron-builder's afterPack that the step reads. */
export interface AfterPackContext {
  appOutDir: string;
  electronPlatformName: string;
  arch: number;
  packager: { appInfo: { productFilename: string }; executableName?: string };
}

/** electron-builder's ArtifactBuildStarted. */
export interface ArtifactBuildStartedContext {
  targetPresentableName: string;
  file: string;
  arch: number | null;
}

/**
 * Hooks for a JavaScript electron-builder configuration: `afterPack` copies
 * kavrel-client and the key set into the app, `artifactBuildStarted` writes
 * the release manifests once the executable is final.
 */
export function electronBuilderHooks(settings?: BuildToolSettings): {
  afterPack(context: AfterPackContext): Promise<void>;
  artifactBuildStarted(context: ArtifactBuildStartedContext): Promise<void>;
};

/** An Electron Forge `postPackage` hook doing both steps on each packaged folder. */
export function forgePostPackage(
  options: BuildToolSettings & { executableName: string }
): (
  forgeConfig: unknown,
  result: { platform: string; arch: string; outputPaths: string[] }
) => Promise<void>;

/** Step one alone: kavrel-client and the key set into `appOutDir`. */
export function prepare(appOutDir: string, platform: string, settings: BuildToolSettings): Promise<void>;
/** Step two alone: `kavrel-seal release` and `verify` in `appOutDir`. */
export function release(appOutDir: string, executableName: string, settings: BuildToolSettings): Promise<void>;
export function settingsFromEnv(env?: Record<string, string | undefined>): BuildToolSettings;
