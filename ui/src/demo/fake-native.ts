// A stand-in native side for previews: answers the bridge's messages from in-memory
// scenarios, speaking exactly the window's wire protocol.

type Reply = { ok: unknown } | { error: string };

const PATH = '/home/pilot/.local/share/com.veltaris.launcher/simulators/next';

const MANIFEST = {
  simulator: 'next',
  version: '1.1.0',
  downloadUrl: 'https://updates.invalid/next/1.1.0/VeltarisNext.zip',
  sizeBytes: 1_610_612_736,
  sha256: 'a'.repeat(64),
  shellVersion: '1.1.0',
  content: [],
  patchNotes: null,
  room_needed: 2 * 1_610_612_736,
};

interface Scenario {
  signedIn: boolean;
  accounts: { email: string; ready: boolean; active: boolean }[];
  installed: boolean;
  installedVersion: string | null;
  manifest: 'ok' | 'null' | 'fail';
  update?: 'apply' | 'fail';
  installHangs?: boolean;
}

const pilots = [
  { email: 'maya.okafor@example.com', ready: true, active: true },
  { email: 'j.lindqvist@example.org', ready: false, active: false },
  { email: 'race-team-north@example.net', ready: true, active: false },
];

function scenario(name: string): Scenario {
  const home: Scenario = { signedIn: true, accounts: pilots, installed: false, installedVersion: null, manifest: 'ok' };
  switch (name) {
    case 'roster':
    case 'prompt':
      return { ...home, signedIn: false };
    case 'home-install':
    case 'menu':
      return home;
    case 'long-emails':
    case 'long-emails-roster': {
      const accounts = [
        { email: 'maya.okafor-race-team-north-european-division@veltaris-pilots.example.com', ready: true, active: true },
        { email: 'j.lindqvist.flight.instructor.autumn.season@example.org', ready: false, active: false },
        { email: 'short@example.net', ready: true, active: false },
      ];
      return { ...home, accounts, signedIn: name === 'long-emails' };
    }
    case 'home-installing':
      return { ...home, installHangs: true };
    case 'home-play':
      return { ...home, installed: true, installedVersion: '1.1.0' };
    case 'home-update':
      return { ...home, installed: true, installedVersion: '1.0.0' };
    case 'home-error':
      return { ...home, manifest: 'fail' };
    case 'home-unavailable':
      return { ...home, installed: true, installedVersion: '1.0.0', manifest: 'null' };
    case 'update':
      return { ...home, signedIn: false, accounts: [], update: 'apply' };
    case 'update-failed':
      return { ...home, signedIn: false, accounts: [], update: 'fail' };
    default:
      return { ...home, signedIn: false, accounts: [] };
  }
}

export function installFakeNative(name: string): void {
  const s = scenario(name);
  const event = (n: string, payload: unknown) => window.__veltaris?.event(n, payload);
  const authState = () => ({
    email: s.signedIn ? s.accounts.find((a) => a.active)?.email ?? null : null,
    accounts: s.accounts.map((a) => ({ email: a.email, remember: true, active: s.signedIn && a.active, ready: a.ready })),
    installed_version: null,
    game_installed: false,
    install_path: '',
    installations: {
      classic: { installed_version: null, game_installed: false, install_path: '' },
      next: { installed_version: s.installedVersion, game_installed: s.installed, install_path: PATH },
    },
  });

  let stopInstall: ((reply: Reply) => void) | null = null;
  const handle = (m: { kind: string; cmd?: string; op?: string; args: Record<string, unknown> }): Promise<Reply> | Reply => {
    if (m.kind === 'shell') {
      switch (m.op) {
        case 'updater/check':
          return { ok: s.update ? { version: '1.2.0' } : null };
        case 'updater/install':
          event('updater', { event: 'Started', data: { contentLength: 48_000_000 } });
          event('updater', { event: 'Progress', data: { chunkLength: 20_160_000 } });
          if (s.update === 'fail') return { error: 'signature verification failed' };
          return new Promise(() => {});
        case 'pick-folder':
          return { ok: null };
        default:
          return { ok: null };
      }
    }
    switch (m.cmd) {
      case 'auth_state':
        return { ok: authState() };
      case 'get_manifest':
        if (s.manifest === 'fail') return { error: 'Could not reach the update server.' };
        return { ok: s.manifest === 'null' ? null : MANIFEST };
      case 'switch_account': {
        const a = s.accounts.find((x) => x.email === m.args.email);
        if (a && !a.ready && !m.args.password) return { error: 'password_required' };
        return { error: 'Invalid login credentials' };
      }
      case 'install_update':
        if (s.installHangs) {
          setTimeout(() => event('install-progress', { simulator: 'next', phase: 'download', downloaded: 676_457_349, total: 1_610_612_736 }), 30);
          return new Promise((done) => {
            stopInstall = done;
          });
        }
        return { error: 'download failed: Could not resolve host: updates.invalid' };
      case 'cancel_install':
        stopInstall?.({ error: 'Installation cancelled.' });
        stopInstall = null;
        return { ok: null };
      case 'launch_game':
        return { ok: null };
      case 'launcher_version':
        return { ok: '1.1.0' };
      default:
        return { error: `command ${m.cmd} not found` };
    }
  };

  window.webkit = {
    messageHandlers: {
      veltaris: {
        postMessage(text: string) {
          const m = JSON.parse(text);
          void Promise.resolve(handle(m)).then((reply) => setTimeout(() => window.__veltaris?.reply(m.id, reply), 15));
        },
      },
    },
  };
}
