// A "newer launcher" for the self-update tests: a portable folder packed and signed by
// scripts/release, ready to be offered through the demo update feed.

import { execFile } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { chmod, mkdir, mkdtemp, readdir, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { promisify } from 'node:util';
import { buildFile, repoRoot } from './processes';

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

/**
 * A fixture body: packs a release in a folder of its own for the test's duration, signed
 * with the build's development key unless `keyFor` makes another key in that folder.
 */
export async function withRelease(
  use: (release: Release) => Promise<void>,
  keyFor: (work: string) => Promise<string> = async () => buildFile('devkeys', 'minisign.key'),
): Promise<void> {
  const work = await mkdtemp(join(tmpdir(), 'veltaris-e2e-release-'));
  try {
    await use(await packRelease(work, await keyFor(work)));
  } finally {
    await rm(work, { recursive: true, force: true });
  }
}

/** veltaris-devstack's arguments that offer `release` on the update feed, `delayMs` late if given. */
export function offerArgs(release: Release, delayMs?: number): string[] {
  const args = ['--launcher-update', release.archive, '--launcher-signature', release.signature, '--launcher-version', LAUNCHER_VERSION];
  if (delayMs !== undefined) args.push('--feed-delay', String(delayMs));
  return args;
}
