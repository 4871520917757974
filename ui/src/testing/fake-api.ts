// A stand-in for the page's boundary to the native side, for unit and component tests.
// Handlers answer like the bridge: a value resolves, a thrown string rejects with that
// sentence. Unhandled commands reject as the shell does for an unknown name.
import type { Api } from '../page';

type Handler = (args: Record<string, unknown>) => unknown;

export interface Deferred<T> {
  promise: Promise<T>;
  resolve(v: T): void;
  reject(e: unknown): void;
}

export function deferred<T = unknown>(): Deferred<T> {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

/** The last element of a list (the page targets engines without Array.prototype.at). */
export function last<T>(list: readonly T[]): T | undefined {
  return list[list.length - 1];
}

/** Lets every pending reply and its follow-up work run. */
export async function flush(): Promise<void> {
  for (let i = 0; i < 5; i++) await new Promise((r) => setTimeout(r, 0));
}

export class FakeApi implements Api {
  readonly calls: { cmd: string; args: Record<string, unknown> }[] = [];
  readonly handlers: Record<string, Handler> = {};
  private readonly listeners = new Map<string, Set<(p: unknown) => void>>();

  pickFolderReply: () => unknown = () => null;
  updaterCheckReply: () => unknown = () => null;
  updaterInstall: (onEvent: (e: unknown) => void) => unknown = () => undefined;
  restarted = 0;

  on(cmd: string, handler: Handler): this {
    this.handlers[cmd] = handler;
    return this;
  }

  commands(): string[] {
    return this.calls.map((c) => c.cmd);
  }

  invoke(cmd: string, args: Record<string, unknown> = {}): Promise<unknown> {
    this.calls.push({ cmd, args });
    const h = this.handlers[cmd];
    if (!h) return Promise.reject(`command ${cmd} not found`);
    try {
      return Promise.resolve(h(args));
    } catch (e) {
      return Promise.reject(e);
    }
  }

  listen(name: string, fn: (p: unknown) => void): () => void {
    let set = this.listeners.get(name);
    if (!set) this.listeners.set(name, (set = new Set()));
    set.add(fn);
    return () => set!.delete(fn);
  }

  emit(name: string, payload: unknown): void {
    for (const fn of this.listeners.get(name) ?? []) fn(payload);
  }

  async pickFolder(title: string): Promise<string | null> {
    this.calls.push({ cmd: 'shell:pick-folder', args: { title } });
    return (await this.pickFolderReply()) as string | null;
  }

  async updaterCheck(): Promise<unknown> {
    this.calls.push({ cmd: 'shell:updater/check', args: {} });
    return this.updaterCheckReply();
  }

  async updaterDownloadAndInstall(onEvent: (e: unknown) => void): Promise<void> {
    this.calls.push({ cmd: 'shell:updater/install', args: {} });
    await this.updaterInstall(onEvent);
  }

  openGameFolderReply: () => unknown = () => null;

  async openGameFolder(simulator: string): Promise<void> {
    this.calls.push({ cmd: 'shell:open-game-folder', args: { simulator } });
    await this.openGameFolderReply();
  }

  notified: string[] = [];
  quitReply: () => unknown = () => null;

  async notify(body: string): Promise<void> {
    this.calls.push({ cmd: 'shell:notify', args: { body } });
    this.notified.push(body);
  }

  async quit(pause: boolean): Promise<void> {
    this.calls.push({ cmd: 'shell:quit', args: { pause } });
    await this.quitReply();
  }

  async restart(): Promise<void> {
    this.calls.push({ cmd: 'shell:restart', args: {} });
    this.restarted++;
  }
}

export const NEXT_PATH = '/home/pilot/.local/share/com.veltaris.launcher/simulators/next';

/** A state report: `signedIn` names the active, ready account. */
export function report(opts: {
  signedIn?: string | null;
  accounts?: { email: string; ready?: boolean }[];
  next?: { installed_version?: string | null; game_installed?: boolean; install_path?: string };
  settingsError?: string;
} = {}) {
  const active = opts.signedIn ?? null;
  return {
    ...(opts.settingsError === undefined ? {} : { settings_error: opts.settingsError }),
    email: active,
    accounts: (opts.accounts ?? (active ? [{ email: active, ready: true }] : [])).map((a) => ({
      email: a.email,
      remember: true,
      active: a.email === active,
      ready: a.ready ?? true,
    })),
    installed_version: null,
    game_installed: false,
    install_path: '',
    installations: {
      classic: { installed_version: null, game_installed: false, install_path: '' },
      next: {
        installed_version: opts.next?.installed_version ?? null,
        game_installed: opts.next?.game_installed ?? false,
        install_path: opts.next?.install_path ?? NEXT_PATH,
      },
    },
  };
}

export function manifest(version = '1.1.0', sizeBytes = 1_610_612_736) {
  return {
    simulator: 'next',
    version,
    downloadUrl: `http://127.0.0.1:9/next/${version}.zip`,
    sizeBytes,
    sha256: 'a'.repeat(64),
    shellVersion: version,
    content: [],
    patchNotes: null,
    room_needed: sizeBytes * 2,
  };
}
