// The page's only way to the native side. The same build talks to the launcher's window
// (a WebKit script message handler named "veltaris", answered by the native side calling
// window.__veltaris.reply / .event) or, for tests and development, to veltaris-bridge over
// loopback HTTP (the token arrives in the URL fragment "#token=...").
//
// Every call resolves with the command's JSON value or rejects with its failure sentence
// (a plain string, never an Error object).

export type Json = null | boolean | number | string | Json[] | { [key: string]: Json };
export type Listener = (payload: unknown) => void;

export interface UpdaterEvent {
  event: 'Started' | 'Progress' | 'Finished' | string;
  data: { contentLength?: number; chunkLength?: number; [key: string]: unknown };
}

interface Transport {
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>;
  shell(op: string, args: Record<string, unknown>): Promise<unknown>;
}

type Reply = { ok: unknown } | { error: string };

const listeners = new Map<string, Set<Listener>>();

function dispatchEvent(name: string, payload: unknown): void {
  for (const fn of [...(listeners.get(name) ?? [])]) {
    try {
      fn(payload);
    } catch {
      // One listener's fault does not stop the others.
    }
  }
}

function settle(reply: Reply, resolve: (v: unknown) => void, reject: (e: unknown) => void): void {
  if (reply && typeof reply === 'object' && 'error' in reply) reject(String(reply.error));
  else if (reply && typeof reply === 'object' && 'ok' in reply) resolve(reply.ok);
  else reject('malformed reply');
}

interface NativeHandler {
  postMessage(message: string): void;
}

/** A call public/early.js sent from the head, before this bundle ran, with its answer once it came. */
interface EarlyCall {
  id: number;
  cmd: string;
  reply: Reply | null;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: { veltaris?: NativeHandler } };
    __veltaris?: { reply(id: number, reply: Reply): void; event(name: string, payload: unknown): void };
    __veltarisEarly?: EarlyCall;
  }
}

// In the window: messages {id, kind: "invoke", cmd, args} or {id, kind: "shell", op, args}.
function nativeTransport(handler: NativeHandler): Transport {
  const pending = new Map<number, { resolve: (v: unknown) => void; reject: (e: unknown) => void }>();
  // The head's call is the first call of its command (without arguments): that call gets
  // its answer, already here or still coming, instead of asking again.
  const early = window.__veltarisEarly;
  delete window.__veltarisEarly;
  let earlyAnswer: Promise<unknown> | null = null;
  if (early) {
    earlyAnswer = new Promise((resolve, reject) => {
      if (early.reply) settle(early.reply, resolve, reject);
      else pending.set(early.id, { resolve, reject });
    });
    earlyAnswer.catch(() => {}); // Read by that first call; never an unhandled rejection meanwhile.
  }
  let nextId = early ? early.id + 1 : 1;
  window.__veltaris = {
    reply(id, reply) {
      const p = pending.get(id);
      if (!p) return;
      pending.delete(id);
      settle(reply, p.resolve, p.reject);
    },
    event(name, payload) {
      dispatchEvent(name, payload);
    },
  };
  const send = (message: Record<string, unknown>) =>
    new Promise<unknown>((resolve, reject) => {
      const id = nextId++;
      pending.set(id, { resolve, reject });
      try {
        handler.postMessage(JSON.stringify({ id, ...message }));
      } catch (e) {
        pending.delete(id);
        reject(String(e));
      }
    });
  return {
    invoke: (cmd, args) => {
      if (earlyAnswer && cmd === early?.cmd && Object.keys(args).length === 0) {
        const answer = earlyAnswer;
        earlyAnswer = null;
        return answer;
      }
      return send({ kind: 'invoke', cmd, args });
    },
    shell: (op, args) => send({ kind: 'shell', op, args }),
  };
}

// Against veltaris-bridge: POST /invoke and /shell/<op>, events from GET /events (SSE).
function httpTransport(base: string, token: string): Transport {
  const post = async (path: string, body: unknown): Promise<unknown> => {
    let res: Response;
    try {
      res = await fetch(base + path, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', 'X-Bridge-Token': token },
        body: JSON.stringify(body),
      });
    } catch (e) {
      throw String(e);
    }
    let reply: Reply;
    try {
      reply = (await res.json()) as Reply;
    } catch {
      throw `bridge answered ${res.status}`;
    }
    return new Promise((resolve, reject) => settle(reply, resolve, reject));
  };
  // EventSource cannot send headers; the bridge also accepts the token as a query value
  // on /events only.
  const source = new EventSource(`${base}/events?token=${encodeURIComponent(token)}`);
  for (const name of ['install-progress', 'updater', 'game-state', 'close-requested', 'installation-changed']) {
    source.addEventListener(name, (ev) => {
      try {
        dispatchEvent(name, JSON.parse((ev as MessageEvent).data));
      } catch {
        // Not JSON: ignore.
      }
    });
  }
  return {
    invoke: (cmd, args) => post('/invoke', { cmd, args }),
    shell: (op, args) => post(`/shell/${op}`, args),
  };
}

function noTransport(): Transport {
  const fail = () => Promise.reject('The launcher is not connected.');
  return { invoke: fail, shell: fail };
}

function chooseTransport(): Transport {
  const handler = window.webkit?.messageHandlers?.veltaris;
  if (handler) return nativeTransport(handler);
  const m = /(?:^#|&)token=([0-9a-fA-F]+)/.exec(window.location.hash);
  if (m) return httpTransport(window.location.origin, m[1]);
  return noTransport();
}

let transport: Transport | null = null;
function current(): Transport {
  transport ??= chooseTransport();
  return transport;
}

/** Calls a launcher command; resolves with its value, rejects with its sentence. */
export function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  return current().invoke(cmd, args) as Promise<T>;
}

/** Subscribes to a native event ("install-progress", "updater"); gives the unsubscribe. */
export function listen(name: string, fn: Listener): () => void {
  current();
  let set = listeners.get(name);
  if (!set) listeners.set(name, (set = new Set()));
  set.add(fn);
  return () => set!.delete(fn);
}

/** The shell services the page may use (and no others). */
export const shell = {
  pickFolder(title: string): Promise<string | null> {
    return current().shell('pick-folder', { title }) as Promise<string | null>;
  },
  updaterCheck(): Promise<{ version: string; [key: string]: unknown } | null> {
    return current().shell('updater/check', {}) as Promise<{ version: string } | null>;
  },
  /** Resolves when the update is installed; progress arrives as "updater" events. */
  async updaterDownloadAndInstall(onEvent: (e: UpdaterEvent) => void): Promise<void> {
    const off = listen('updater', (p) => onEvent(p as UpdaterEvent));
    try {
      await current().shell('updater/install', {});
    } finally {
      off();
    }
  },
  restart(): Promise<void> {
    return current().shell('restart', {}) as Promise<void>;
  },
  /** Shows the simulator's install location in the file manager; the launcher finds the folder. */
  openGameFolder(simulator: string): Promise<void> {
    return current().shell('open-game-folder', { simulator }) as Promise<void>;
  },
  /** A desktop notification with the launcher's name as its title. */
  notify(body: string): Promise<void> {
    return current().shell('notify', { title: 'Veltaris Launcher', body }) as Promise<void>;
  },
  /** Ends the launcher; with `pause` the running installation stops first, keeping its bytes. */
  quit(pause: boolean): Promise<void> {
    return current().shell('quit', { pause }) as Promise<void>;
  },
};
