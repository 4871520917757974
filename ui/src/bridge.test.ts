// @vitest-environment happy-dom
// The window's side of the bridge with the head's early call (public/early.js), run as the
// page runs them: the early script first, then the bundle's bridge.
import { afterEach, describe, expect, it, vi } from 'vitest';
import EARLY_SCRIPT from '../public/early.js?raw';

interface Sent {
  id: number;
  kind: string;
  cmd?: string;
  op?: string;
  args: Record<string, unknown>;
}

let sent: Sent[] = [];

function installHandler(): void {
  sent = [];
  window.webkit = { messageHandlers: { veltaris: { postMessage: (m: string) => void sent.push(JSON.parse(m) as Sent) } } };
}

function runEarlyScript(): void {
  new Function(EARLY_SCRIPT)();
}

// The bundle's bridge, fresh as on a page load.
async function loadBridge(): Promise<typeof import('./bridge')> {
  vi.resetModules();
  return import('./bridge');
}

// The native side answering a message, as its reply script does.
function answer(id: number, reply: { ok: unknown } | { error: string }): void {
  window.__veltaris?.reply(id, reply);
}

afterEach(() => {
  delete window.webkit;
  delete window.__veltaris;
  delete window.__veltarisEarly;
});

describe('the early account-state call', () => {
  it('goes out from the head before the bundle runs', () => {
    installHandler();
    runEarlyScript();
    expect(sent).toEqual([{ id: 1, kind: 'invoke', cmd: 'auth_state', args: {} }]);
  });

  it.each([
    ['before the bundle ran', true],
    ['after the bundle ran', false],
  ])('answers the first auth_state when its answer comes %s', async (_when, answeredFirst) => {
    installHandler();
    runEarlyScript();
    const state = { email: 'maya@example.com', accounts: [] };
    if (answeredFirst) answer(1, { ok: state });
    const bridge = await loadBridge();
    const first = bridge.invoke('auth_state');
    if (!answeredFirst) answer(1, { ok: state });
    await expect(first).resolves.toEqual(state);
    expect(sent.map((m) => m.id)).toEqual([1]);
  });

  it('gives its failure sentence to the first auth_state', async () => {
    installHandler();
    runEarlyScript();
    answer(1, { error: 'The settings file could not be read.' });
    const bridge = await loadBridge();
    await expect(bridge.invoke('auth_state')).rejects.toBe('The settings file could not be read.');
  });

  it('is taken up once: later calls, and calls of other commands, ask the launcher with ids of their own', async () => {
    installHandler();
    runEarlyScript();
    const bridge = await loadBridge();
    const check = bridge.shell.updaterCheck();
    const first = bridge.invoke('auth_state');
    const settings = bridge.invoke('get_settings');
    expect(sent.map((m) => [m.id, m.cmd ?? m.op])).toEqual([
      [1, 'auth_state'],
      [2, 'updater/check'],
      [3, 'get_settings'],
    ]);
    answer(3, { ok: { limit: 0 } });
    answer(2, { ok: null });
    answer(1, { ok: { email: null } });
    await expect(check).resolves.toBeNull();
    await expect(first).resolves.toEqual({ email: null });
    await expect(settings).resolves.toEqual({ limit: 0 });

    const again = bridge.invoke('auth_state');
    expect(sent[sent.length - 1]).toEqual({ id: 4, kind: 'invoke', cmd: 'auth_state', args: {} });
    answer(1, { ok: { email: 'stale@example.com' } }); // a repeat of the early answer is not this call's
    answer(4, { ok: { email: 'maya@example.com' } });
    await expect(again).resolves.toEqual({ email: 'maya@example.com' });
  });

  it('hands events after the bundle ran to its listeners', async () => {
    installHandler();
    runEarlyScript();
    window.__veltaris?.event('game-state', { running: 1 }); // before: no listener yet, dropped
    const bridge = await loadBridge();
    const seen: unknown[] = [];
    bridge.listen('game-state', (p) => seen.push(p));
    window.__veltaris?.event('game-state', { running: 0 });
    expect(seen).toEqual([{ running: 0 }]);
  });

  it('does nothing outside the launcher window', async () => {
    runEarlyScript();
    expect(window.__veltaris).toBeUndefined();
    expect(window.__veltarisEarly).toBeUndefined();
    const bridge = await loadBridge();
    await expect(bridge.invoke('auth_state')).rejects.toBe('The launcher is not connected.');
  });

  it('without it the bundle asks for the account state itself', async () => {
    installHandler();
    const bridge = await loadBridge();
    const first = bridge.invoke('auth_state');
    expect(sent).toEqual([{ id: 1, kind: 'invoke', cmd: 'auth_state', args: {} }]);
    answer(1, { ok: { email: null } });
    await expect(first).resolves.toEqual({ email: null });
  });
});
