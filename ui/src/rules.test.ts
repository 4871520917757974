import { describe, expect, it } from 'vitest';
import { repairDetail, launcherCheckHeadline, LAUNCHER_CHECK_AGAIN } from './rules';
import {
  acceptProgress,
  applyUpdaterEvent,
  checkFields,
  EMAIL_EMPTY,
  EMAIL_MALFORMED,
  PASSWORD_EMPTY,
  HEADLINE_AUTH_OUTAGE,
  HEADLINE_BAD_REPLY,
  HEADLINE_NO_FOLDER,
  canCancel,
  chooseScreen,
  failureHeadline,
  HEADLINE_CUT_SHORT,
  HEADLINE_DOWNLOAD_CUT,
  HEADLINE_DISK_FULL,
  HEADLINE_NOT_WRITABLE,
  HEADLINE_SERVER_ERROR,
  HEADLINE_UNREACHABLE,
  initialReleaseBook,
  installationRow,
  installedText,
  latestText,
  menuHint,
  primaryButton,
  progressLabel,
  progressPercent,
  damageText,
  intactText,
  readVerifyReply,
  rememberHint,
  rosterHint,
  settingsError,
  settleReleaseCheck,
  sizeText,
  settleRoom,
  splitPath,
  startReleaseCheck,
  submitLabel,
  updateFailureSentence,
  updatePercent,
  type AuthState,
  type InstallationInfo,
  type Manifest,
  type Progress,
  type ReleaseState,
  type SimulatorId,
} from './rules';
import sizeTextCases from './testing/size-text-cases.json';

const GB = 1_073_741_824;

describe('sizeText', () => {
  it.each([
    [1_610_612_736, '1.5 GB'],
    [524_288_000, '500 MB'],
    [1_073_741_823, '1024 MB'],
    [GB, '1.0 GB'],
    [0, '0 MB'],
    [1, '0 MB'],
    [-5, '0 MB'],
    [524_288, '1 MB'], // half a MiB rounds up
    [524_287, '0 MB'],
    [Math.round(1.25 * GB), '1.3 GB'], // halves up, not to even
    [Math.round(1.04 * GB), '1.0 GB'],
    [10 * GB, '10.0 GB'],
  ])('%d bytes → %s', (n, text) => {
    expect(sizeText(n)).toBe(text);
  });

  // The launcher writes sizes into its own sentences with the same rules; its test reads
  // this table too, so the two cannot drift apart.
  it.each(sizeTextCases as [number, string][])('shared table: %d bytes → %s', (n, text) => {
    expect(sizeText(n)).toBe(text);
  });
});

const progress = (downloaded: number, total: number, phase: Progress['phase'] = 'download'): Progress => ({
  simulator: 'next',
  phase,
  downloaded,
  total,
});

describe('installation percent and label', () => {
  it.each([
    ['no payload', null, null],
    ['total 0', progress(500, 0), null],
    ['downloaded above total', progress(1500, 1000), 100],
    ['exact half of a percent rounds up', progress(1, 200), 1],
    ['12.5 % rounds up', progress(1, 8), 13],
    ['just below a half rounds down', progress(1, 3), 33],
    ['nothing yet', progress(0, 1000), 0],
    ['all of it', progress(1000, 1000), 100],
  ])('%s', (_name, p, pct) => {
    expect(progressPercent(p)).toBe(pct);
  });

  it.each([
    [progress(0, 0, 'install'), 'Installing Veltaris…'],
    [progress(500, 0), 'Downloading Veltaris…'],
    [progress(805_306_368, 1_610_612_736), 'Downloading 50% · 768 MB / 1.5 GB'],
    [progress(10, 0, 'content'), 'Downloading Veltaris…'],
    [progress(2 * GB, GB, 'content'), 'Downloading 100% · 2.0 GB / 1.0 GB'],
  ])('label of %j', (p, label) => {
    expect(progressLabel(p)).toBe(label);
  });
});

describe('updatePercent', () => {
  it.each([
    [1000, 0, 0], // no length announced
    [1500, 1000, 100], // chunks beyond the announced length
    [1, 8, 13],
    [0, 1000, 0],
    [999, 1000, 100],
    [994, 1000, 99],
  ])('%d of %d → %d%%', (received, total, pct) => {
    expect(updatePercent(received, total)).toBe(pct);
  });
});

const row = (game_installed: boolean, installed_version: string | null = null): InstallationInfo => ({
  game_installed,
  installed_version,
  install_path: '/games/next',
});
// The launcher answers the room its check asks for; for nothing on disk, the package twice.
const M = (version: string, sizeBytes = 1_610_612_736, room: number | null = sizeBytes * 2) =>
  ({ version, sizeBytes, downloadUrl: 'x', ...(room === null ? {} : { room_needed: room }) }) as Manifest;
const rel = (status: ReleaseState['status'], manifest: Manifest | null = null): ReleaseState => ({ status, manifest });

describe('primary button', () => {
  const base = { installingSelected: false, launching: false, locked: false };
  it.each([
    // installed and current
    ['play', row(true, '1.1.0'), rel('ready', M('1.1.0')), {}, 'Play Veltaris', true, 'launch'],
    ['play while launching', row(true, '1.1.0'), rel('ready', M('1.1.0')), { launching: true, locked: true }, 'Launching Veltaris…', false, 'launch'],
    ['play locked', row(true, '1.1.0'), rel('ready', M('1.1.0')), { locked: true }, 'Play Veltaris', false, 'launch'],
    ['play while the release is checked', row(true, '1.1.0'), rel('loading'), {}, 'Play Veltaris', true, 'launch'],
    ['play after a failed check', row(true, '1.1.0'), rel('error', M('1.2.0')), {}, 'Play Veltaris', true, 'launch'],
    ['installed but unavailable', row(true, '1.1.0'), rel('unavailable'), {}, 'Not available', false, 'install'],
    // updates
    ['older installed', row(true, '1.0.0'), rel('ready', M('1.1.0')), {}, 'Update to 1.1.0 · 1.5 GB to download', true, 'install'],
    ['newer installed still updates', row(true, '1.2.0'), rel('ready', M('1.1.0')), {}, 'Update to 1.1.0 · 1.5 GB to download', true, 'install'],
    ['installed without a version', row(true, null), rel('ready', M('1.1.0')), {}, 'Update to 1.1.0 · 1.5 GB to download', true, 'install'],
    ['update locked', row(true, '1.0.0'), rel('ready', M('1.1.0')), { locked: true }, 'Update to 1.1.0 · 1.5 GB to download', false, 'install'],
    // only the changed entries come: the size to download, of the package's
    ['update by changed entries', row(true, '1.0.0'), rel('ready', M('2.5.0', 1_288_490_189)), { updateSize: { download: 39_845_888, total: 1_288_490_189 } }, 'Update to 2.5.0 · 38 MB to download (of 1.2 GB)', true, 'install'],
    ['update of a few bytes', row(true, '1.0.0'), rel('ready', M('2.5.0')), { updateSize: { download: 4_000, total: 1_610_612_736 } }, 'Update to 2.5.0 · under 1 MB to download (of 1.5 GB)', true, 'install'],
    ['update from the kept package', row(true, '1.0.0'), rel('ready', M('2.5.0')), { updateSize: { download: 0, total: 1_610_612_736 } }, 'Update to 2.5.0 · nothing to download (of 1.5 GB)', true, 'install'],
    ['update whole', row(true, '1.0.0'), rel('ready', M('2.5.0')), { updateSize: { download: 1_610_612_736, total: 1_610_612_736 } }, 'Update to 2.5.0 · 1.5 GB to download', true, 'install'],
    ['update while installing', row(true, '1.0.0'), rel('ready', M('1.1.0')), { installingSelected: true, locked: true }, 'Installing Veltaris…', false, 'install'],
    ['empty latest version is no update', row(true, '1.0.0'), rel('ready', M('')), {}, 'Play Veltaris', true, 'launch'],
    // not installed
    // The room named is the launcher's own figure (room_needed), never worked out by the page.
    ['install with size', row(false), rel('ready', M('1.1.0')), {}, 'Install Veltaris · 1.5 GB · needs 3.0 GB free', true, 'install'],
    ['install 500 MB', row(false), rel('ready', M('1.1.0', 524_288_000)), {}, 'Install Veltaris · 500 MB · needs 1000 MB free', true, 'install'],
    [
      'install with content files',
      row(false),
      rel('ready', { ...M('1.1.0', 60_817_408, 124_780_544), content: [{ name: 'a.pak', url: 'x', sha256: 'a', sizeBytes: 3_145_728 }] }),
      {},
      'Install Veltaris · 58 MB · needs 119 MB free',
      true,
      'install',
    ],
    ['a kept package needs only the room to unpack', row(false), rel('ready', M('1.1.0', 60_817_408, 60_817_408)), {}, 'Install Veltaris · 58 MB · needs 58 MB free', true, 'install'],
    ['a reply without the room names only the download', row(false), rel('ready', M('1.1.0', 60_817_408, null)), {}, 'Install Veltaris · 58 MB', true, 'install'],
    ['a room that is no count is not shown', row(false), rel('ready', { ...M('1.1.0', 60_817_408), room_needed: -1 }), {}, 'Install Veltaris · 58 MB', true, 'install'],
    ['a package under 1 MB', row(false), rel('ready', M('1.1.0', 300_000)), {}, 'Install Veltaris · under 1 MB · needs 1 MB free', true, 'install'],
    ['install locked', row(false), rel('ready', M('1.1.0')), { locked: true }, 'Install Veltaris · 1.5 GB · needs 3.0 GB free', false, 'install'],
    ['installing', row(false), rel('ready', M('1.1.0')), { installingSelected: true, locked: true }, 'Installing Veltaris…', false, 'install'],
    ['checking', row(false), rel('loading'), {}, 'Checking release…', false, 'install'],
    ['checking again keeps the label', row(false), rel('loading', M('1.1.0')), {}, 'Checking release…', false, 'install'],
    ['unavailable', row(false), rel('unavailable'), {}, 'Not available', false, 'install'],
    ['check failed, no manifest', row(false), rel('error'), {}, 'Install Veltaris', false, 'install'],
    ['check failed, older manifest kept', row(false), rel('error', M('1.0.0')), {}, 'Install Veltaris · 1.5 GB · needs 3.0 GB free', false, 'install'],
    // a game the launcher started is running: Play asks before a second copy
    ['playing', row(true, '1.1.0'), rel('ready', M('1.1.0')), { playing: true }, 'Playing…', true, 'launch'],
    ['playing while the release is checked', row(true, '1.1.0'), rel('loading'), { playing: true }, 'Playing…', true, 'launch'],
    ['playing when an update turns up', row(true, '1.0.0'), rel('ready', M('1.1.0')), { playing: true }, 'Playing…', true, 'launch'],
    ['playing, locked', row(true, '1.1.0'), rel('ready', M('1.1.0')), { playing: true, locked: true }, 'Playing…', false, 'launch'],
  ] as const)('%s', (_name, installation, release, flags, label, enabled, action) => {
    expect(primaryButton({ ...base, ...flags, installation, release })).toEqual({ label, enabled, action });
  });
});

describe('version cells', () => {
  it.each([
    [row(true, '1.1.0'), '1.1.0'],
    [row(true, null), 'Installed'],
    [row(false, null), 'Not installed'],
    [row(false, '1.0.0'), 'Not installed'],
  ])('installed %j', (r, text) => {
    expect(installedText(r)).toBe(text);
  });

  it.each([
    [rel('loading', M('1.0.0')), 'Checking…'],
    [rel('unavailable'), 'Unavailable'],
    [rel('ready', M('1.1.0')), '1.1.0'],
    [rel('error', M('1.0.0')), '1.0.0'],
    [rel('error'), 'Unable to check'],
  ])('latest %j', (r, text) => {
    expect(latestText(r)).toBe(text);
  });
});

describe('installationRow', () => {
  const state = (extra: Partial<AuthState>): AuthState => ({ email: 'a@b.c', accounts: [], ...extra });
  it('reads the simulator row, and an absent row as not installed', () => {
    const s = state({ installations: { next: { installed_version: '1.1.0', game_installed: true, install_path: '/p' } } });
    expect(installationRow(s, 'next')).toEqual({ installed_version: '1.1.0', game_installed: true, install_path: '/p' });
    expect(installationRow(s, 'classic')).toEqual({ installed_version: null, game_installed: false, install_path: '' });
    expect(installationRow(null, 'next').game_installed).toBe(false);
  });
  it('falls back to the top-level members for classic when rows are missing', () => {
    const s = state({ installed_version: '0.9', game_installed: true, install_path: '/old' });
    expect(installationRow(s, 'classic')).toEqual({ installed_version: '0.9', game_installed: true, install_path: '/old' });
    expect(installationRow(s, 'next').install_path).toBe('');
  });
});

describe('settingsError', () => {
  const empty: AuthState = { email: null, accounts: [] };
  it.each([
    ['no report yet', null, null],
    ['settings in order: no member', empty, null],
    ['an empty sentence', { ...empty, settings_error: '' }, null],
    ['not a string', { ...empty, settings_error: 5 as unknown as string }, null],
    ['the sentence, unchanged', { ...empty, settings_error: 'The settings file x belongs to another user (root).' }, 'The settings file x belongs to another user (root).'],
  ] as const)('%s', (_name, report, sentence) => {
    expect(settingsError(report as AuthState | null)).toBe(sentence);
  });
});

describe('chooseScreen', () => {
  const signedIn: AuthState = { email: 'a@b.c', accounts: [{ email: 'a@b.c', active: true, ready: true }] };
  const roster: AuthState = { email: null, accounts: [{ email: 'a@b.c', active: true, ready: false }] };
  const empty: AuthState = { email: null, accounts: [] };
  it.each([
    ['before the first report', null, false, null, 'form'],
    ['starting: nothing known yet', null, false, null, 'start', true],
    ['starting with remembered pilots', roster, false, null, 'start', true],
    ['update wins over starting', null, false, 'Updating launcher to 2.0…', 'update', true],
    ['nobody remembered', empty, false, null, 'form'],
    ['empty e-mail is signed out', { ...signedIn, email: '' }, false, null, 'roster'],
    ['remembered, signed out', roster, false, null, 'roster'],
    ['adding from the roster', roster, true, null, 'form'],
    ['signed in', signedIn, false, null, 'home'],
    ['signed in, adding', signedIn, true, null, 'form'],
    ['update wins over everything', signedIn, false, 'Updating launcher to 2.0…', 'update'],
    ['update before any report', null, false, 'Restarting…', 'update'],
  ] as const)('%s', (_name, report, adding, updateText, screen, ...rest: readonly boolean[]) => {
    const starting = rest[0] ?? false;
    expect(chooseScreen({ report: report as AuthState | null, adding, updateText, starting })).toBe(screen);
  });
});

describe('chooseScreen with a password prompt', () => {
  const two: AuthState = {
    email: 'a@b.c',
    accounts: [
      { email: 'a@b.c', active: true, ready: true },
      { email: 'x@y.z', active: false, ready: false },
    ],
  };
  it.each([
    ['a menu pick that needs a password asks on the home screen itself', 'x@y.z', 'home'],
    ['no prompt: home', null, 'home'],
    ['a prompt for a pilot no longer remembered: home', 'gone@y.z', 'home'],
  ] as const)('%s', (_name, prompt, screen) => {
    expect(chooseScreen({ report: two, adding: false, updateText: null, prompt })).toBe(screen);
  });
});

describe('the form checks its fields before sending', () => {
  it.each([
    ['sign-in', '', '', { email: EMAIL_EMPTY, password: PASSWORD_EMPTY }],
    ['sign-in', '   ', 'pw', { email: EMAIL_EMPTY }],
    ['sign-in', 'pilot', 'pw', { email: EMAIL_MALFORMED }],
    ['sign-in', 'pilot@', 'pw', { email: EMAIL_MALFORMED }],
    ['sign-in', 'pi lot@example.com', 'pw', { email: EMAIL_MALFORMED }],
    ['sign-in', 'pilot@example.com', '', { password: PASSWORD_EMPTY }],
    // The launcher trims the e-mail; the password is sent as typed, spaces and all.
    ['sign-in', '  pilot@example.com\t', ' ', {}],
    ['sign-in', 'pilot@localhost', 'pw', {}],
    ['create-account', 'pilot@example.com', '', { password: PASSWORD_EMPTY }],
    ['reset', 'pilot@example.com', '', {}],
    ['reset', '', '', { email: EMAIL_EMPTY }],
  ] as const)('%s: "%s" / "%s"', (mode, email, password, problems) => {
    expect(checkFields(mode, email, password)).toEqual(problems);
  });
});

describe('release checks', () => {
  const reply = (value: unknown) => ({ kind: 'reply', value }) as const;
  const failure = { kind: 'failure' } as const;

  it('the later of two overlapping checks wins, whatever order the replies come in', () => {
    for (const order of ['first-reply-last', 'first-reply-first']) {
      const a = startReleaseCheck(initialReleaseBook(), 'next');
      const b = startReleaseCheck(a.book, 'next');
      let book = b.book;
      if (order === 'first-reply-last') {
        book = settleReleaseCheck(book, 'next', b.ticket, reply(M('2.0.0')));
        book = settleReleaseCheck(book, 'next', a.ticket, reply(M('1.0.0')));
      } else {
        book = settleReleaseCheck(book, 'next', a.ticket, reply(M('1.0.0')));
        expect(book.release.next.status).toBe('loading');
        book = settleReleaseCheck(book, 'next', b.ticket, reply(M('2.0.0')));
      }
      expect(book.release.next).toEqual({ status: 'ready', manifest: M('2.0.0') });
    }
  });

  it('drops a superseded failure and a superseded null', () => {
    const a = startReleaseCheck(initialReleaseBook(), 'next');
    const b = startReleaseCheck(a.book, 'next');
    const c = settleReleaseCheck(b.book, 'next', b.ticket, reply(M('2.0.0')));
    expect(settleReleaseCheck(c, 'next', a.ticket, failure)).toBe(c);
    expect(settleReleaseCheck(c, 'next', a.ticket, reply(null))).toBe(c);
  });

  it('counts per simulator', () => {
    const a = startReleaseCheck(initialReleaseBook(), 'next');
    const b = startReleaseCheck(a.book, 'classic');
    const book = settleReleaseCheck(b.book, 'next', a.ticket, reply(M('1.1.0')));
    expect(book.release.next.status).toBe('ready');
    expect(book.release.classic.status).toBe('loading');
  });

  it('keeps the manifest while loading and after a failure; null clears it', () => {
    let book = initialReleaseBook();
    let t = startReleaseCheck(book, 'next');
    book = settleReleaseCheck(t.book, 'next', t.ticket, reply(M('1.1.0')));
    t = startReleaseCheck(book, 'next');
    expect(t.book.release.next).toEqual({ status: 'loading', manifest: M('1.1.0') });
    book = settleReleaseCheck(t.book, 'next', t.ticket, failure);
    expect(book.release.next).toEqual({ status: 'error', manifest: M('1.1.0') });
    t = startReleaseCheck(book, 'next');
    book = settleReleaseCheck(t.book, 'next', t.ticket, reply(null));
    expect(book.release.next).toEqual({ status: 'unavailable', manifest: null });
  });

  it('treats a reply that is not a manifest as a failed check', () => {
    for (const bad of ['1.1.0', 42, [], { version: 1, sizeBytes: 1 }, { version: '1', sizeBytes: '1' }]) {
      const t = startReleaseCheck(initialReleaseBook(), 'next');
      expect(settleReleaseCheck(t.book, 'next', t.ticket, reply(bad)).release.next.status).toBe('error');
    }
  });
});

describe('acceptProgress', () => {
  const next: SimulatorId[] = ['next'];
  const ok = { simulator: 'next', phase: 'download', downloaded: 10, total: 100 };
  it.each([
    ['a next download', ok, next, ok],
    ['done', { ...ok, phase: 'done', downloaded: 0, total: 0 }, next, { ...ok, phase: 'done', downloaded: 0, total: 0 }],
    ['classic is not offered', { ...ok, simulator: 'classic' }, next, null],
    ['no simulator counts as classic', { phase: 'download', downloaded: 1, total: 2 }, next, null],
    ['no simulator, classic offered', { phase: 'install', downloaded: 0, total: 0 }, ['classic', 'next'], { simulator: 'classic', phase: 'install', downloaded: 0, total: 0 }],
    ['unknown simulator', { ...ok, simulator: 'Next' }, next, null],
    ['null simulator', { ...ok, simulator: null }, next, null],
    ['phase not a string', { ...ok, phase: 3 }, next, null],
    ['unknown phase', { ...ok, phase: 'unpack' }, next, null],
    ['downloaded as text', { ...ok, downloaded: '10' }, next, null],
    ['negative total', { ...ok, total: -1 }, next, null],
    ['total missing', { simulator: 'next', phase: 'download', downloaded: 1 }, next, null],
    ['not finite', { ...ok, downloaded: Infinity }, next, null],
    ['null payload', null, next, null],
    ['array payload', [ok], next, null],
    ['text payload', JSON.stringify(ok), next, null],
    ['install step kept', { ...ok, phase: 'install', step: 'swap' }, next, { ...ok, phase: 'install', step: 'swap' }],
    ['unknown step dropped', { ...ok, phase: 'install', step: 'later' }, next, { ...ok, phase: 'install' }],
  ] as const)('%s', (_name, payload, offered, expected) => {
    expect(acceptProgress(payload, offered as readonly SimulatorId[])).toEqual(expected);
  });
});

describe('canCancel', () => {
  const at = (phase: Progress['phase'], step?: Progress['step']): Progress => ({ simulator: 'next', phase, downloaded: 0, total: 0, step });
  it.each([
    ['no progress', null, false],
    ['the package downloads', at('download'), true],
    ['a content file downloads', at('content'), true],
    ['the package unpacks', at('install', 'unpack'), true],
    ['the new game is swapped in', at('install', 'swap'), false],
    ['an install step the launcher does not name', at('install'), false],
    ['done', at('done'), false],
  ] as const)('%s', (_name, progress, expected) => {
    expect(canCancel(progress)).toBe(expected);
  });
});

describe('launcher update events', () => {
  const run = (events: unknown[]) => {
    let counters = { received: 0, total: 0 };
    const texts: (string | null)[] = [];
    for (const e of events) {
      const r = applyUpdaterEvent('1.2.0', counters, e);
      counters = r.counters;
      texts.push(r.text);
    }
    return texts;
  };

  it('shows 0% throughout a download without a length', () => {
    expect(
      run([
        { event: 'Started', data: {} },
        { event: 'Progress', data: { chunkLength: 500 } },
        { event: 'Progress', data: { chunkLength: 500 } },
        { event: 'Finished', data: {} },
      ]),
    ).toEqual([null, 'Updating launcher to 1.2.0… 0%', 'Updating launcher to 1.2.0… 0%', 'Restarting…']);
  });

  it('counts chunks against the announced length, at most 100%', () => {
    expect(
      run([
        { event: 'Started', data: { contentLength: 1000 } },
        { event: 'Progress', data: { chunkLength: 125 } },
        { event: 'Progress', data: { chunkLength: 700 } },
        { event: 'Progress', data: { chunkLength: 700 } },
      ]),
    ).toEqual([null, 'Updating launcher to 1.2.0… 13%', 'Updating launcher to 1.2.0… 83%', 'Updating launcher to 1.2.0… 100%']);
  });

  it('ignores events of an unknown name or shape', () => {
    expect(
      run([
        { event: 'Started', data: { contentLength: 100 } },
        { event: 'Progress', data: { chunkLength: '50' } },
        null,
        { event: 'Paused', data: {} },
        { event: 'Progress', data: { chunkLength: 50 } },
      ]),
    ).toEqual([null, 'Updating launcher to 1.2.0… 0%', null, null, 'Updating launcher to 1.2.0… 50%']);
  });
});

describe('updateFailureSentence', () => {
  const tail = '). Continuing with the current version — reinstall from veltaris.example to update.';
  it.each([
    ['a plain sentence from the shell', 'signature verification failed', 'signature verification failed'],
    ['an empty sentence from the shell', ' ', 'unknown error'],
    ['an Error raised in the page', new TypeError('boom'), 'boom'],
    ['an Error without a message', new Error(''), 'unknown error'],
    ['an object that only looks like an Error', { message: 'fake' }, 'unknown error'],
    ['nothing', undefined, 'unknown error'],
  ])('%s', (_name, failure, reason) => {
    expect(updateFailureSentence('1.2.0', failure, 'veltaris.example')).toBe(
      `Launcher update to 1.2.0 couldn't be applied (${reason}${tail}`,
    );
  });
});

describe('sign-in texts', () => {
  it('hints and labels', () => {
    expect(rememberHint(true)).toBe('Stays signed in — anyone on this device can launch it.');
    expect(rememberHint(false)).toBe('Asks for the password every time (keeps it locked).');
    expect([submitLabel('sign-in', false), submitLabel('create-account', false), submitLabel('reset', false)]).toEqual([
      'Sign in',
      'Create account',
      'Send reset link',
    ]);
    expect(submitLabel('reset', true)).toBe('Working…');
    expect(rosterHint({ email: 'a', active: false, ready: true })).toBe('Saved · click to enter');
    expect(rosterHint({ email: 'a', active: true, ready: false })).toBe('Password required');
    expect(menuHint({ email: 'a', active: true, ready: false })).toBe('Active');
    expect(menuHint({ email: 'a', active: false, ready: true })).toBe('Saved');
    expect(menuHint({ email: 'a', active: false, ready: false })).toBe('Password');
  });
});

describe('failureHeadline', () => {
  it.each([
    // Cannot reach the server: the HTTP client's own description, with or without a prefix.
    [
      "error sending request: Couldn't connect to server: Failed to connect to 127.0.0.1 port 45809 after 0 ms: Couldn't connect to server",
      HEADLINE_UNREACHABLE,
      true,
    ],
    ["download failed: error sending request: Could not resolve host: updates.veltaris.example", HEADLINE_UNREACHABLE, true],
    ['error sending request: Timeout was reached: Connection timed out after 10001 milliseconds', HEADLINE_UNREACHABLE, true],
    // A transfer cut short.
    [
      'download interrupted: error sending request: Transferred a partial file: transfer closed with 20124336 bytes remaining to read',
      HEADLINE_DOWNLOAD_CUT,
      true,
    ],
    ['download interrupted: the server sent more than the expected 1048576 bytes', HEADLINE_DOWNLOAD_CUT, true],
    ['error sending request: Failure when receiving data from the peer', HEADLINE_CUT_SHORT, true],
    // The disk full.
    ['No space left on device (os error 28)', HEADLINE_DISK_FULL, true],
    ['extract failed: No space left on device (os error 28)', HEADLINE_DISK_FULL, true],
    // A server error status.
    ['download failed: HTTP status 503 Service Unavailable', HEADLINE_SERVER_ERROR, true],
    ['Authentication failed (502).', HEADLINE_SERVER_ERROR, true],
    // A folder that cannot be written: choosing another folder helps, repeating does not.
    ['The selected install location is not writable: Permission denied (os error 13)', HEADLINE_NOT_WRITABLE, false],
    ['Could not create the install location: Read-only file system (os error 30)', HEADLINE_NOT_WRITABLE, false],
    ['Could not create the install location: No such file or directory (os error 2)', HEADLINE_NO_FOLDER, false],
    // A reply that is not the server's own JSON.
    ['error decoding response body: parse error at line 1, column 1: syntax error', HEADLINE_BAD_REPLY, true],
  ])('%s', (sentence, headline, retry) => {
    expect(failureHeadline(sentence)).toEqual({ headline, retry });
  });

  it('says a sign-in outage is the sign-in service\'s', () => {
    const sentence = "error decoding response body: parse error at line 1, column 1: syntax error while parsing value - invalid literal; last read: '<'";
    expect(failureHeadline(sentence, { service: 'sign-in' })).toEqual({ headline: HEADLINE_AUTH_OUTAGE, retry: true });
  });

  it.each([
    [true, 'Free about 40 MB more on /home, or choose another folder with Change…'],
    [false, 'Free about 40 MB more on /home, then try again.'],
  ])('a full volume names what to free and where (folder may change: %s)', (canChangeFolder, headline) => {
    const sentence = 'Not enough free space on /home: the installation needs 120 MB, 80 MB is free.';
    expect(failureHeadline(sentence, { canChangeFolder })).toEqual({ headline, retry: true });
  });

  it.each([
    // The services' own sentences and the launcher's pilot sentences are already plain.
    'Invalid login credentials',
    'Email not confirmed',
    'Authentication failed (400).',
    'Sign in first.',
    'An installation is already in progress. Please wait.',
    'A downloaded file failed the integrity check. Try again.',
    'The download size did not match its release manifest. Try again.',
    'Could not reach the update server.',
    'The session for maya@example.com expired. Please sign in again.',
    'Game is not installed.',
    'download failed: HTTP status 404 Not Found',
    'command auth_state not found',
  ])('no headline for "%s"', (sentence) => {
    expect(failureHeadline(sentence)).toBeNull();
  });
});

describe('splitPath', () => {
  it.each([
    ['/home/pilot/.local/share/com.veltaris.launcher/simulators/next', '/home/pilot/.local/share/com.veltaris.launcher', '/simulators/next'],
    ['/srv/games/Veltaris/', '/srv', '/games/Veltaris/'],
    ['/games/next', '', '/games/next'],
    ['/next', '', '/next'],
    ['C:\\Games\\Veltaris\\next', 'C:\\Games', '\\Veltaris\\next'],
    ['', '', ''],
  ])('%s', (path, head, tail) => {
    const split = splitPath(path);
    expect(split).toEqual({ head, tail });
    expect(split.head + split.tail).toBe(path);
  });
});

describe('file check texts', () => {
  it.each([
    [1, 0, '1 file differs from the installed release.'],
    [3, 0, '3 files differ from the installed release.'],
    [0, 1, '1 file is missing.'],
    [0, 4, '4 files are missing.'],
    [2, 1, '2 files differ and 1 is missing.'],
    [1, 2, '1 file differs and 2 are missing.'],
  ])('%i damaged and %i missing: %s', (damaged, missing, text) => {
    expect(damageText(damaged, missing)).toBe(text);
  });

  it('names the count of intact files and labels the check\'s bar', () => {
    expect(intactText(1432)).toBe('All 1432 files are intact.');
    const p: Progress = { simulator: 'next', phase: 'verify', downloaded: 524_288_000, total: 1_073_741_824 };
    expect(progressLabel(p)).toBe('Verifying files 49% · 500 MB / 1.0 GB');
    expect(progressLabel({ ...p, total: 0 })).toBe('Verifying files…');
  });

  it('reads the check\'s reply: null is no record, anything malformed is nothing', () => {
    expect(readVerifyReply(null)).toEqual({ kind: 'unrecorded' });
    expect(readVerifyReply({ files: 3, damaged: [], missing: [] })).toEqual({ kind: 'intact', files: 3 });
    expect(readVerifyReply({ files: 3, damaged: [], missing: ['game/x'] })).toEqual({
      kind: 'damaged',
      files: 3,
      damaged: [],
      missing: ['game/x'],
    });
    for (const bad of [undefined, 'ok', { files: -1, damaged: [], missing: [] }, { files: 1, damaged: [1], missing: [] }, { files: 1 }])
      expect(readVerifyReply(bad)).toBeNull();
  });
});

describe('settleRoom', () => {
  const shown = (room: number) => ({ counter: { classic: 0, next: 2 }, release: { classic: rel('loading'), next: rel('ready', M('1.1.0', 100, room)) } });
  it.each([
    ['the same release, no check since', 2, { ...M('1.1.0', 100, 150) }, 150],
    ['a release check started since', 1, { ...M('1.1.0', 100, 150) }, 200],
    ['another release in the reply', 2, { ...M('1.2.0', 100, 150) }, 200],
    ['no release in the reply', 2, null, 200],
    ['a reply without the room', 2, M('1.1.0', 100, null), 200],
    ['a room that is no count', 2, { ...M('1.1.0', 100), room_needed: -3 }, 200],
  ])('%s', (_what, ticket, reply, room) => {
    const book = shown(200);
    const settled = settleRoom(book, 'next', ticket, reply);
    expect(settled.release.next.manifest?.room_needed).toBe(room);
    expect(settled.release.next.status).toBe('ready');
    if (room === 200) expect(settled).toBe(book);
  });
});

describe('what Repair says it will do', () => {
  it.each([
    ['damaged', 4 * 1_048_576, 4 * 1_048_576, 'Repair takes them from the kept download of this release: nothing to download.'],
    ['damaged', 0, 4 * 1_048_576, 'Repair downloads Veltaris again (4 MB) and replaces them.'],
    ['damaged', 0, null, 'Repair downloads Veltaris again and replaces them.'],
    ['unrecorded', 0, 1_610_612_736, 'Repair downloads Veltaris again (1.5 GB) and records its files.'],
    ['unrecorded', 1, null, 'Repair installs the kept download of this release again and records its files: nothing to download.'],
  ] as const)('%s, kept %d, download %s', (kind, kept, download, text) => {
    expect(repairDetail(kind, kept, download)).toBe(text);
  });
});

describe('the launcher update check failure in plain words', () => {
  it.each([
    ["Could not check for a launcher update: error sending request: Couldn't connect to server", "Can't reach the Veltaris servers. Check your internet connection."],
    ['update check failed: HTTP status 503', 'The Veltaris servers ran into a problem. Try again in a few minutes.'],
    ['the feed answered something odd', LAUNCHER_CHECK_AGAIN],
  ])('%s', (sentence, headline) => {
    expect(launcherCheckHeadline(sentence)).toBe(headline);
  });
});
