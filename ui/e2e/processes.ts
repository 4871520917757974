// Child processes of the end-to-end tests: veltaris-devstack (the local demo services) and
// veltaris-bridge (the launcher's native side over loopback HTTP). Each announces itself on
// standard output; the helpers here wait for those lines and stop the process for good.

import { spawn, type ChildProcess } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import { dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
export const repoRoot = resolve(here, '../..');
/** The build that holds veltaris-bridge and veltaris-devstack (scripts/test exports it). */
export const buildDir = resolve(process.env.VELTARIS_BUILD_DIR ?? resolve(here, '../../build/dev'));

export function buildFile(...parts: string[]): string {
  const path = resolve(buildDir, ...parts);
  if (!existsSync(path)) {
    throw new Error(
      `${path} is missing: build the bridge and the demo services first ` +
        `(cmake --build <build dir> --target veltaris-bridge veltaris-devstack) ` +
        `and point VELTARIS_BUILD_DIR at that build`,
    );
  }
  return path;
}

/** A cache variable of the build (CMakeCache.txt), or '' when it is not set. */
export function buildSetting(name: string): string {
  const cache = readFileSync(buildFile('CMakeCache.txt'), 'utf8');
  const m = new RegExp(`^${name}:[A-Z]+=(.*)$`, 'm').exec(cache);
  return m ? m[1].trim() : '';
}

/** A started child process with its standard output kept line by line. */
export class Proc {
  readonly lines: string[] = [];
  private stderrText = '';
  private partial = '';
  private waiters: Array<() => void> = [];
  private exited: Promise<void>;
  exitCode: number | null = null;
  exitSignal: NodeJS.Signals | null = null;

  private constructor(
    readonly name: string,
    private readonly child: ChildProcess,
  ) {
    child.stdout!.setEncoding('utf8');
    child.stdout!.on('data', (chunk: string) => {
      this.partial += chunk;
      let nl: number;
      while ((nl = this.partial.indexOf('\n')) >= 0) {
        this.lines.push(this.partial.slice(0, nl));
        this.partial = this.partial.slice(nl + 1);
      }
      this.wake();
    });
    child.stderr!.setEncoding('utf8');
    child.stderr!.on('data', (chunk: string) => {
      // Keep the tail only: enough to explain a failure.
      this.stderrText = (this.stderrText + chunk).slice(-8000);
    });
    this.exited = new Promise((done) => {
      child.on('exit', (code, signal) => {
        this.exitCode = code;
        this.exitSignal = signal;
        this.wake();
        done();
      });
    });
  }

  static start(name: string, command: string, args: string[], env: NodeJS.ProcessEnv): Proc {
    const child = spawn(command, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
    return new Proc(name, child);
  }

  get running(): boolean {
    return this.exitCode === null && this.exitSignal === null;
  }

  get stderr(): string {
    return this.stderrText;
  }

  private wake(): void {
    const waiting = this.waiters;
    this.waiters = [];
    for (const w of waiting) w();
  }

  /** The first output line that matches, waiting for it if needed. */
  async waitForLine(pattern: RegExp, timeoutMs = 15_000): Promise<RegExpMatchArray> {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      for (const line of this.lines) {
        const m = pattern.exec(line);
        if (m) return m;
      }
      if (!this.running) {
        throw new Error(
          `${this.name} ended (${this.exitSignal ?? `status ${this.exitCode}`}) before printing ${pattern}\n` +
            `stdout:\n${this.lines.join('\n')}\nstderr:\n${this.stderrText}`,
        );
      }
      const left = deadline - Date.now();
      if (left <= 0) {
        throw new Error(`${this.name} did not print ${pattern} within ${timeoutMs} ms\nstderr:\n${this.stderrText}`);
      }
      await new Promise<void>((wake) => {
        const timer = setTimeout(wake, left);
        this.waiters.push(() => {
          clearTimeout(timer);
          wake();
        });
      });
    }
  }

  /** The process id (to hold it still with SIGSTOP, for example). */
  get pid(): number {
    return this.child.pid!;
  }

  /** SIGKILL at once, as a crash or a forced quit would end it. */
  async kill(): Promise<void> {
    if (!this.running) return;
    this.child.kill('SIGKILL');
    await this.exited;
  }

  /** SIGTERM, then SIGKILL if the process is still there after a grace period. */
  async stop(graceMs = 5_000): Promise<void> {
    if (!this.running) return;
    this.child.kill('SIGTERM');
    const ended = await Promise.race([
      this.exited.then(() => true),
      new Promise<boolean>((r) => setTimeout(() => r(false), graceMs)),
    ]);
    if (!ended) {
      this.child.kill('SIGKILL');
      await this.exited;
    }
  }
}
