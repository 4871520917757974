/// <reference types="node" />
// The page's command list (commands.ts) against the native table, as the real
// veltaris-bridge of the build lists it.
import { execFileSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import { dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { describe, expect, it } from 'vitest';
import { COMMANDS } from './commands';

const here = dirname(fileURLToPath(import.meta.url));
const buildDir = resolve(process.env.VELTARIS_BUILD_DIR ?? resolve(here, '../../build/dev'));
const bridge = resolve(buildDir, 'tools/bridge/veltaris-bridge');

interface NativeCommand {
  name: string;
  mode: 'sync' | 'async';
  args: { key: string; type: string }[];
}

describe('the command table', () => {
  it('lists the same commands, modes and arguments in the same order as the native side', () => {
    expect(existsSync(bridge), `${bridge} is missing: build the dev preset or set VELTARIS_BUILD_DIR`).toBe(true);
    const native = JSON.parse(execFileSync(bridge, ['--list-commands'], { encoding: 'utf8' })) as NativeCommand[];
    const page: NativeCommand[] = Object.entries(COMMANDS).map(([name, c]) => ({
      name,
      mode: c.mode,
      args: Object.entries(c.args).map(([key, type]) => ({ key, type })),
    }));
    expect(page).toEqual(native);
  });
});
