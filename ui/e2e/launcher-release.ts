// A "newer launcher" for the self-update tests: a portable folder packed and signed by
// scripts/release, ready to be offered through the demo update feed.

import { execFile } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { chmod, mkdir, readdir, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { promisify } from 'node:util';
import { repoRoot } from './processes';

const run = promisify(execFile);
export const LAUNCHER_VERSION = '1.2.0';

export interface Release {
  archive: string;
  signature: string;
}

/** Packs and signs a "newer launcher" folder; `key` is a minisign secret key file. */
export async function packRelease(work: string, key: string): Promise<Release> {
  const VERSION = LAUNCHER_VERSION;
  const folder = join(work, 'launcher-1.2.0');
  await mkdir(folder);
  await writeFile(join(folder, 'veltaris-launcher'), '#!/bin/sh\necho "Veltaris Launcher 1.2.0"\n');
  await chmod(join(folder, 'veltaris-launcher'), 0o755);
  await writeFile(join(folder, 'VERSION'), `${VERSION}\n`);
  // Incompressible filler: the download takes many chunks, so its percent rises visibly.
  await writeFile(join(folder, 'resources.bin'), randomBytes(3 * 1024 * 1024));
  const out = join(work, 'dist');
  await run(join(repoRoot, 'scripts', 'release'), [
    '--folder', folder,
    '--secret-key', key,
    '--url-base', 'http://127.0.0.1:9/releases',
    '--version', VERSION,
    '--out', out,
  ]);
  const archive = join(out, (await readdir(out)).find((n) => n.endsWith('.tar.gz'))!);
  return { archive, signature: `${archive}.minisig` };
}
