import { afterEach, describe, expect, it, vi } from 'vitest';
import { CONFIRM_INFO, Page, PICK_FOLDER_TITLE, RESET_INFO } from './page';
import { chooseScreen, HEADLINE_UNREACHABLE, failureHeadline } from './rules';
import { deferred, FakeApi, flush, last, manifest, report } from './testing/fake-api';

const PILOT = 'maya@example.com';

function signedInApi(next: NonNullable<Parameters<typeof report>[0]>['next'] = {}) {
  return new FakeApi()
    .on('auth_state', () => report({ signedIn: PILOT, next }))
    .on('get_manifest', () => manifest());
}

async function started(api: FakeApi, site = 'veltaris.example'): Promise<Page> {
  const page = new Page(api, site);
  await page.start();
  await flush();
  return page;
}

describe('start-up', () => {
  it('checks for a launcher update first, then the account state, then the offered release only', async () => {
    const api = signedInApi();
    const page = await started(api);
    expect(api.commands()).toEqual(['shell:updater/check', 'auth_state', 'get_manifest']);
    expect(api.calls[2].args).toEqual({ simulator: 'next' });
    expect(page.state.releases.release.next.status).toBe('ready');
    expect(page.state.info).toBeNull();
  });

  it('runs once per page load', async () => {
    const api = signedInApi();
    const page = new Page(api);
    await Promise.all([page.start(), page.start()]);
    await page.start();
    expect(api.commands().filter((c) => c === 'shell:updater/check')).toHaveLength(1);
  });

  it('goes on silently when the update check fails', async () => {
    const api = signedInApi();
    api.updaterCheckReply = () => Promise.reject('error sending request for url');
    const page = await started(api);
    expect(api.commands()).toContain('auth_state');
    expect(page.state.info).toBeNull();
    expect(page.state.error).toBeNull();
    expect(page.state.updateText).toBeNull();
  });

  it('does not load releases when nobody is signed in', async () => {
    const api = new FakeApi().on('auth_state', () => report({ accounts: [{ email: PILOT, ready: false }] }));
    await started(api);
    expect(api.commands()).toEqual(['shell:updater/check', 'auth_state']);
  });

  it('shows a failing state report on the error line', async () => {
    const api = new FakeApi(); // auth_state unanswered: the launcher is not there
    const page = await started(api);
    expect(page.state.error).toBe('command auth_state not found');
  });
});

describe('launcher self-update', () => {
  function updatingApi() {
    const api = signedInApi();
    api.updaterCheckReply = () => ({ version: '1.2.0', date: null });
    return api;
  }

  it('shows its progress, then restarts without going on', async () => {
    const api = updatingApi();
    const texts: (string | null)[] = [];
    api.updaterInstall = (onEvent) => {
      onEvent({ event: 'Started', data: { contentLength: 200 } });
      onEvent({ event: 'Progress', data: { chunkLength: 101 } });
      onEvent({ event: 'Progress', data: { chunkLength: 99 } });
      onEvent({ event: 'Finished', data: {} });
    };
    const page = new Page(api);
    let last: string | null = null;
    page.subscribe(() => {
      if (page.state.updateText !== last) texts.push((last = page.state.updateText));
    });
    await page.start();
    await flush();
    expect(texts).toEqual([
      'Updating launcher to 1.2.0…',
      'Updating launcher to 1.2.0… 51%',
      'Updating launcher to 1.2.0… 100%',
      'Restarting…',
    ]);
    expect(api.restarted).toBe(1);
    // The state report was asked for alongside the check, but never stored nor acted on.
    expect(page.state.report).toBeNull();
    expect(page.state.starting).toBe(true);
    expect(api.commands()).not.toContain('get_manifest');
  });

  it.each([
    // The shell's own sentence is the real reason, as an Error's message is.
    ['the install fails with a plain sentence', 'install', 'signature verification failed', 'signature verification failed'],
    ['the restart fails with a plain sentence', 'restart', 'could not restart', 'could not restart'],
    ['an Error raised in the page', 'install', new Error('disk full'), 'disk full'],
    ['a failure without words', 'install', undefined, 'unknown error'],
  ])('%s: tells the pilot and goes on to sign-in', async (_name, where, failure, reason) => {
    const api = updatingApi();
    if (where === 'install') api.updaterInstall = () => Promise.reject(failure);
    else api.restart = () => Promise.reject(failure);
    const page = await started(api, 'downloads.veltaris.invalid');
    expect(page.state.updateText).toBeNull();
    // A failure, never drawn as good news.
    expect(page.state.info).toBeNull();
    expect(page.state.updateFailure).toBe(
      `Launcher update to 1.2.0 couldn't be applied (${reason}). ` +
        'Continuing with the current version — reinstall from downloads.veltaris.invalid to update.',
    );
    expect(api.commands()).toContain('auth_state');
    expect(page.state.releases.release.next.status).toBe('ready');
  });

  it('treats a reply without a version as no update', async () => {
    const api = signedInApi();
    api.updaterCheckReply = () => ({ version: 12 });
    const page = await started(api);
    expect(api.commands()).not.toContain('shell:updater/install');
    expect(page.state.updateText).toBeNull();
  });
});

describe('account actions', () => {
  function signedOutApi() {
    let signedIn = false;
    const api = new FakeApi()
      .on('auth_state', () => (signedIn ? report({ signedIn: PILOT }) : report()))
      .on('get_manifest', () => manifest());
    return { api, signIn: () => (signedIn = true) };
  }

  it('signs in: clears the form and the e-mail, refreshes and loads', async () => {
    const { api, signIn } = signedOutApi();
    api.on('sign_in', (args) => {
      signIn();
      return args.email;
    });
    const page = await started(api);
    page.setEmail(PILOT);
    page.setPassword('hunter2');
    page.setRemember(false);
    await page.submit();
    await flush();
    expect(api.calls.find((c) => c.cmd === 'sign_in')?.args).toEqual({ email: PILOT, password: 'hunter2', remember: false });
    expect(page.state).toMatchObject({ email: '', password: '', busy: false, error: null });
    expect(page.state.report?.email).toBe(PILOT);
    expect(last(api.commands())).toBe('get_manifest');
  });

  it('keeps the fields and shows the sentence when sign-in fails', async () => {
    const { api } = signedOutApi();
    api.on('sign_in', () => {
      throw 'Invalid login credentials';
    });
    const page = await started(api);
    page.setEmail(PILOT);
    page.setPassword('wrong');
    await page.signIn();
    expect(page.state).toMatchObject({ email: PILOT, password: 'wrong', busy: false, error: 'Invalid login credentials' });
  });

  it('refuses a second action while one is waiting', async () => {
    const { api } = signedOutApi();
    const pending = deferred();
    api.on('sign_in', () => pending.promise).on('sign_up', () => 'confirm');
    const page = await started(api);
    const first = page.signIn();
    expect(page.state.busy).toBe(true);
    await page.createAccount();
    await page.switchAccount(PILOT, null);
    expect(api.commands()).not.toContain('sign_up');
    expect(api.commands()).not.toContain('switch_account');
    pending.reject('Invalid login credentials');
    await first;
    expect(page.state.busy).toBe(false);
  });

  it('after an account that needs confirming, returns to sign-in with the info sentence', async () => {
    const { api } = signedOutApi();
    api.on('sign_up', () => 'confirm');
    const page = await started(api);
    page.setMode('create-account');
    page.setEmail(PILOT);
    page.setPassword('pw');
    await page.submit();
    expect(page.state).toMatchObject({ mode: 'sign-in', info: CONFIRM_INFO, email: PILOT, password: 'pw' });
  });

  it('an account signed in at once continues as a sign-in', async () => {
    const { api, signIn } = signedOutApi();
    api.on('sign_up', () => {
      signIn();
      return 'signed_in';
    });
    const page = await started(api);
    page.setMode('create-account');
    page.setEmail(PILOT);
    page.setPassword('pw');
    await page.submit();
    await flush();
    expect(page.state.email).toBe('');
    expect(page.state.report?.email).toBe(PILOT);
  });

  it('requests a reset link with the e-mail only', async () => {
    const { api } = signedOutApi();
    api.on('reset_password', () => null);
    const page = await started(api);
    page.setMode('reset');
    page.setEmail(PILOT);
    await page.submit();
    expect(last(api.calls)).toEqual({ cmd: 'reset_password', args: { email: PILOT } });
    expect(page.state).toMatchObject({ mode: 'sign-in', info: RESET_INFO });
  });

  it('opens the password prompt for "password_required", and shows other failures', async () => {
    const api = new FakeApi().on('auth_state', () =>
      report({ accounts: [{ email: PILOT, ready: false }, { email: 'b@example.com' }] }),
    );
    api.on('switch_account', (args) => {
      throw args.password === null ? 'password_required' : 'Invalid login credentials';
    });
    const page = await started(api);
    await page.pickAccount(PILOT);
    expect(last(api.calls)).toEqual({ cmd: 'switch_account', args: { email: PILOT, password: null } });
    expect(page.state).toMatchObject({ prompt: PILOT, error: null });
    page.setPromptPassword('nope');
    await page.submitPrompt();
    expect(last(api.calls)?.args).toEqual({ email: PILOT, password: 'nope' });
    expect(page.state).toMatchObject({ prompt: PILOT, error: 'Invalid login credentials' });
    page.cancelPrompt();
    expect(page.state).toMatchObject({ prompt: null, promptPassword: '' });
  });

  it('forgets an account silently on failure, and closes its prompt on success', async () => {
    const api = new FakeApi().on('auth_state', () => report({ accounts: [{ email: PILOT, ready: false }] }));
    api.on('switch_account', () => {
      throw 'password_required';
    });
    const page = await started(api);
    await page.pickAccount(PILOT);
    api.on('remove_account', () => {
      throw 'Could not save the launcher settings: disk full';
    });
    await page.forgetAccount(PILOT);
    expect(page.state).toMatchObject({ prompt: PILOT, error: null });
    api.on('remove_account', () => null);
    await page.forgetAccount(PILOT);
    expect(page.state.prompt).toBeNull();
    expect(last(api.commands())).toBe('auth_state');
  });

  it('signs out: closes the menu, resets the form and refreshes', async () => {
    let signedIn = true;
    const api = new FakeApi()
      .on('auth_state', () => report(signedIn ? { signedIn: PILOT } : { accounts: [{ email: PILOT }] }))
      .on('get_manifest', () => manifest())
      .on('sign_out', () => {
        signedIn = false;
        return null;
      });
    const page = await started(api);
    page.toggleMenu();
    page.setMode('reset');
    await page.signOut();
    expect(page.state).toMatchObject({ menuOpen: false, mode: 'sign-in', adding: false });
    expect(page.state.report?.email).toBeNull();
  });

  it('the menu add action gives a fresh form; the roster one keeps what was typed', async () => {
    const page = await started(signedInApi());
    page.setEmail('typed@example.com');
    page.setPassword('typed');
    page.toggleMenu();
    page.addAccountFromMenu();
    expect(page.state).toMatchObject({ menuOpen: false, email: '', password: '', adding: true, mode: 'sign-in' });
    page.cancelAdding();
    page.setEmail('kept@example.com');
    page.setMode('reset');
    page.addAnotherAccount();
    expect(page.state).toMatchObject({ adding: true, email: 'kept@example.com', mode: 'sign-in' });
  });
});

describe('home actions', () => {
  it('the newest of two overlapping release checks wins', async () => {
    const api = signedInApi();
    const replies = [deferred(), deferred()];
    let n = 0;
    api.on('get_manifest', () => replies[n++].promise);
    const page = await started(api); // first check pending
    const second = page.checkRelease('next');
    replies[1].resolve(manifest('2.0.0'));
    await second;
    replies[0].resolve(null);
    await flush();
    expect(page.state.releases.release.next).toMatchObject({ status: 'ready', manifest: { version: '2.0.0' } });
  });

  it('installs: locks the actions, takes progress, and clears it at the end whatever came', async () => {
    let installed = false;
    const api = signedInApi();
    api.on('auth_state', () => report({ signedIn: PILOT, next: { game_installed: installed, installed_version: installed ? '1.1.0' : null } }));
    const pending = deferred();
    api.on('install_update', () => pending.promise);
    const page = await started(api);
    const run = page.installOrUpdate();
    expect(page.state).toMatchObject({ busy: true, installing: 'next' });
    expect(page.locked).toBe(true);
    await page.launch();
    await page.changeLocation();
    expect(api.commands()).not.toContain('launch_game');
    expect(api.commands()).not.toContain('shell:pick-folder');
    api.emit('install-progress', { simulator: 'next', phase: 'download', downloaded: 5, total: 10 });
    expect(page.state.progress.next).toMatchObject({ downloaded: 5 });
    installed = true;
    pending.resolve('1.1.0');
    await run;
    expect(page.state).toMatchObject({ busy: false, installing: null, progress: { next: null } });
    expect(page.state.report?.installations?.next?.game_installed).toBe(true);
  });

  it('puts an install failure on the error line and unlocks', async () => {
    const api = signedInApi().on('install_update', () => {
      throw 'The package checksum did not match. Try again.';
    });
    const page = await started(api);
    await page.installOrUpdate();
    expect(page.state).toMatchObject({ busy: false, installing: null, error: 'The package checksum did not match. Try again.' });
  });

  it('cancels a running download: the line is news, not an error, and the screen returns to where it was', async () => {
    const api = signedInApi();
    api.on('auth_state', () => report({ signedIn: PILOT, next: { game_installed: true, installed_version: '1.0.0' } }));
    const pending = deferred();
    api.on('install_update', () => pending.promise);
    api.on('cancel_install', () => {
      pending.reject('Installation cancelled.');
      return null;
    });
    const page = await started(api);
    const before = page.state.report;
    const run = page.installOrUpdate();
    // Nothing to cancel before the launcher reports a step that can stop.
    await page.cancelInstall();
    expect(api.commands()).not.toContain('cancel_install');
    api.emit('install-progress', { simulator: 'next', phase: 'install', downloaded: 0, total: 0, step: 'swap' });
    await page.cancelInstall();
    expect(api.commands()).not.toContain('cancel_install');
    api.emit('install-progress', { simulator: 'next', phase: 'download', downloaded: 5, total: 10 });
    await page.cancelInstall();
    await run;
    expect(api.commands().filter((c) => c === 'cancel_install')).toHaveLength(1);
    expect(page.state).toMatchObject({
      busy: false,
      installing: null,
      error: null,
      errorRetry: null,
      info: 'Download paused. Resume continues where it stopped.',
      progress: { next: null },
      transfer: null,
    });
    // The report is asked for again: it names the bytes the pause kept, for Resume.
    expect(page.state.report).toEqual(before);
    expect(api.commands().filter((c) => c === 'auth_state').length).toBeGreaterThanOrEqual(2);

    // The next attempt starts without the old line.
    const again = deferred();
    api.on('install_update', () => again.promise);
    const second = page.installOrUpdate();
    expect(page.state.info).toBeNull();
    again.resolve('1.1.0');
    await second;
  });

  it('does not install before the release is ready', async () => {
    const api = signedInApi().on('get_manifest', () => {
      throw 'Could not reach the update server.';
    });
    const page = await started(api);
    expect(page.state.releases.release.next.status).toBe('error');
    expect(page.state.error).toBeNull(); // a failed check is a notice, not an error line
    await page.installOrUpdate();
    expect(api.commands()).not.toContain('install_update');
  });

  it('changes the install location; cancelling changes nothing', async () => {
    const api = signedInApi().on('set_install_location', (a) => `${a.parent}/Veltaris`);
    const page = await started(api);
    await page.changeLocation();
    expect(last(api.calls)).toEqual({ cmd: 'shell:pick-folder', args: { title: PICK_FOLDER_TITLE } });
    expect(page.state).toMatchObject({ busy: false, error: null });
    api.pickFolderReply = () => '/Volumes/Games';
    await page.changeLocation();
    expect(api.calls.slice(-3)).toEqual([
      { cmd: 'set_install_location', args: { parent: '/Volumes/Games', simulator: 'next' } },
      { cmd: 'auth_state', args: {} },
      { cmd: 'get_manifest', args: { simulator: 'next' } },
    ]);
    api.on('set_install_location', () => {
      throw 'The selected install location is not writable: Permission denied (os error 13)';
    });
    await page.changeLocation();
    expect(page.state).toMatchObject({ busy: false, error: 'The selected install location is not writable: Permission denied (os error 13)' });
  });

  it('launches, and shows a launch failure', async () => {
    const pending = deferred();
    const api = signedInApi({ game_installed: true, installed_version: '1.1.0' }).on('launch_game', () => pending.promise);
    const page = await started(api);
    const run = page.launch();
    expect(page.state).toMatchObject({ busy: true, launching: true });
    pending.reject('Sign in first.');
    await run;
    expect(page.state).toMatchObject({ busy: false, launching: false, error: 'Sign in first.' });
  });

  it('progress events: only offered simulators, only the right shape; "done" clears', async () => {
    const api = signedInApi();
    const pending = deferred();
    api.on('install_update', () => pending.promise);
    const page = await started(api);
    const run = page.installOrUpdate();
    const good = { simulator: 'next', phase: 'download', downloaded: 1, total: 4 };
    for (const bad of [{ ...good, simulator: 'classic' }, { phase: 'download', downloaded: 1, total: 4 }, { ...good, total: '4' }, 'x']) {
      api.emit('install-progress', bad);
      expect(page.state.progress).toEqual({ classic: null, next: null });
    }
    api.emit('install-progress', good);
    expect(page.state.progress.next).toEqual(good);
    api.emit('install-progress', { ...good, phase: 'done', downloaded: 0, total: 0 });
    expect(page.state.progress.next).toBeNull();
    pending.resolve('1.1.0');
    await run;
  });

  it('a progress event that arrives after its installation ended does not bring the bar back', async () => {
    const api = signedInApi().on('install_update', () => {
      throw 'A downloaded file failed the integrity check. Try again.';
    });
    const page = await started(api);
    await page.installOrUpdate();
    api.emit('install-progress', { simulator: 'next', phase: 'download', downloaded: 4, total: 4 });
    expect(page.state.progress).toEqual({ classic: null, next: null });
  });
});

describe('playing state', () => {
  function playApi() {
    const api = signedInApi({ installed_version: '1.1.0', game_installed: true });
    const launched = deferred();
    api.on('launch_game', () => launched.promise);
    return { api, launched };
  }

  it.each<[string, { simulator?: unknown; running?: unknown }[], boolean]>([
    // The usual order: the game's start is reported before the reply.
    ['started, then replied', [{ simulator: 'next', running: true }], true],
    // No event before the reply (it travels on another connection): playing until told otherwise.
    ['replied before any event', [], true],
    // A game that ended at once, before the reply arrived, is not playing.
    ['started and ended before the reply', [{ simulator: 'next', running: true }, { simulator: 'next', running: false }], false],
    ['an end alone before the reply', [{ simulator: 'next', running: false }], false],
    // Events of another simulator or of the wrong shape change nothing.
    ['classic ended', [{ simulator: 'classic', running: false }], true],
    ['no running flag', [{ simulator: 'next' }], true],
  ])('%s', async (_name, events, playing) => {
    const { api, launched } = playApi();
    const page = await started(api);
    const launching = page.launch();
    for (const e of events) api.emit('game-state', e);
    launched.resolve(null);
    await launching;
    expect(page.state.playing).toBe(playing);
  });

  it('a failed launch is not playing, and Play and install wait while the game runs', async () => {
    const { api, launched } = playApi();
    const page = await started(api);
    const launching = page.launch();
    launched.reject('could not launch the game: No such file or directory');
    await launching;
    expect(page.state.playing).toBe(false);
    expect(page.state.error).toBe('could not launch the game: No such file or directory');

    api.emit('game-state', { simulator: 'next', running: true });
    expect(page.state.playing).toBe(true);
    const before = api.commands().length;
    await page.launch();
    await page.installOrUpdate();
    expect(api.commands().length).toBe(before);
    api.emit('game-state', { simulator: 'next', running: false });
    expect(page.state.playing).toBe(false);
  });
});

describe('download timing', () => {
  it('is kept for the running installation only and cleared when it ends', async () => {
    const api = signedInApi();
    const install = deferred();
    api.on('install_update', () => install.promise);
    const page = await started(api);
    page.clock = () => 1000;
    const ev = { simulator: 'next', phase: 'download', downloaded: 0, total: 100, elapsed_ms: 0, idle_ms: 0 };
    page.onProgress(ev); // no installation runs: ignored
    expect(page.state.transfer).toBeNull();
    const installing = page.installOrUpdate();
    page.onProgress(ev);
    page.onProgress({ ...ev, downloaded: 50, elapsed_ms: 1000 });
    expect(page.state.transfer?.samples).toHaveLength(2);
    expect(page.state.transfer?.seenAt).toBe(1000);
    install.resolve('1.1.0');
    await installing;
    expect(page.state.transfer).toBeNull();
  });
});

describe('start-up with a slow or silent network', () => {
  afterEach(() => {
    vi.useRealTimers();
  });

  /** Lets pending promise work run without moving the fake clock. */
  async function settle(): Promise<void> {
    for (let i = 0; i < 10; i++) await Promise.resolve();
  }

  it('shows the start screen until the first state report is stored, and stores it only after the check', async () => {
    const check = deferred<unknown>();
    const state = deferred<unknown>();
    const api = new FakeApi().on('auth_state', () => state.promise).on('get_manifest', () => manifest());
    api.updaterCheckReply = () => check.promise;
    const page = new Page(api);
    const running = page.start();
    await flush();
    // Both asked at once, the check first.
    expect(api.commands()).toEqual(['shell:updater/check', 'auth_state']);
    expect(chooseScreen(page.state)).toBe('start');
    state.resolve(report({ signedIn: PILOT }));
    await flush();
    expect(chooseScreen(page.state)).toBe('start'); // the check's step is not over yet
    check.resolve(null);
    await running;
    await flush();
    expect(chooseScreen(page.state)).toBe('home');
    expect(page.state.releases.release.next.status).toBe('ready');
  });

  it('goes on after the 5 s budget; a late offer becomes the notice, refused while an installation runs', async () => {
    vi.useFakeTimers();
    const check = deferred<unknown>();
    const install = deferred<unknown>();
    const api = signedInApi().on('install_update', () => install.promise);
    api.updaterCheckReply = () => check.promise;
    const page = new Page(api);
    void page.start();
    await vi.advanceTimersByTimeAsync(4_999);
    expect(page.state.starting).toBe(true);
    await vi.advanceTimersByTimeAsync(1);
    await settle();
    expect(page.state.starting).toBe(false);
    expect(chooseScreen(page.state)).toBe('home');

    // The pilot starts an installation; the offer arrives in the middle of it.
    void page.installOrUpdate();
    check.resolve({ version: '1.2.0' });
    await settle();
    expect(page.state.lateUpdate).toBe('1.2.0');
    expect(page.state.updateText).toBeNull();
    await page.restartToUpdate();
    expect(api.commands()).not.toContain('shell:updater/install');
    expect(page.state.installing).toBe('next');

    install.resolve(null);
    await vi.advanceTimersByTimeAsync(0);
    await settle();
    expect(page.state.installing).toBeNull();
    await page.restartToUpdate();
    expect(api.commands()).toContain('shell:updater/install');
    expect(api.restarted).toBe(1);
    expect(page.state.lateUpdate).toBeNull();
  });

  it('a check that fails after the budget shows nothing', async () => {
    vi.useFakeTimers();
    const check = deferred<unknown>();
    const api = signedInApi();
    api.updaterCheckReply = () => check.promise;
    const page = new Page(api);
    void page.start();
    await vi.advanceTimersByTimeAsync(5_000);
    check.reject('error sending request: Timeout was reached');
    await settle();
    expect(page.state.lateUpdate).toBeNull();
    expect(page.state.error).toBeNull();
    expect(page.state.info).toBeNull();
  });

  it('a release check without an answer ends as failed after 20 s; its late reply is dropped', async () => {
    vi.useFakeTimers();
    const reply = deferred<unknown>();
    const api = new FakeApi().on('auth_state', () => report({ signedIn: PILOT })).on('get_manifest', () => reply.promise);
    const page = new Page(api);
    void page.start();
    await vi.advanceTimersByTimeAsync(0);
    await settle();
    expect(page.state.releases.release.next.status).toBe('loading');
    await vi.advanceTimersByTimeAsync(19_999);
    expect(page.state.releases.release.next.status).toBe('loading');
    await vi.advanceTimersByTimeAsync(1);
    await settle();
    expect(page.state.releases.release.next.status).toBe('error');
    expect(page.state.error).toBeNull();
    reply.resolve(manifest());
    await settle();
    expect(page.state.releases.release.next.status).toBe('error');
  });
});

describe('failures with a headline', () => {
  const UNREACHABLE =
    "download failed: error sending request: Couldn't connect to server: Failed to connect to 127.0.0.1 port 9 after 0 ms: Couldn't connect to server";

  it('an install failure has no Retry of its own (the main action takes it up again); a repair failure keeps one', async () => {
    let fail: string | null = UNREACHABLE;
    const api = signedInApi()
      .on('install_update', () => {
        if (fail) throw fail;
        return null;
      })
      .on('repair_files', () => {
        throw UNREACHABLE;
      });
    const page = await started(api);
    await page.installOrUpdate();
    expect(page.state.error).toBe(UNREACHABLE);
    expect(failureHeadline(page.state.error!)?.headline).toBe(HEADLINE_UNREACHABLE);
    expect(page.state.errorRetry).toBeNull();
    await page.retry();
    expect(api.commands().filter((c) => c === 'install_update')).toHaveLength(1);

    fail = null;
    await page.installOrUpdate();
    expect(api.commands().filter((c) => c === 'install_update')).toHaveLength(2);
    expect(page.state.error).toBeNull();

    page['set']({ verified: { kind: 'unrecorded' } });
    await page.repair();
    expect(page.state.errorRetry).toBe('repair');
  });

  it('Retry resubmits the form after an unreachable auth service', async () => {
    let fail = true;
    const api = new FakeApi()
      .on('auth_state', () => (fail ? report() : report({ signedIn: PILOT })))
      .on('get_manifest', () => manifest())
      .on('sign_in', () => {
        if (fail) throw "error sending request: Couldn't connect to server";
        return PILOT;
      });
    const page = await started(api);
    page.setEmail(PILOT);
    page.setPassword('hunter2');
    await page.submit();
    expect(page.state.errorRetry).toBe('submit');
    fail = false;
    await page.retry();
    expect(page.state.error).toBeNull();
    expect(page.state.report?.email).toBe(PILOT);
  });
});

describe('verify files and repair', () => {
  function installedApi() {
    return signedInApi().on('auth_state', () =>
      report({ signedIn: PILOT, next: { game_installed: true, installed_version: '1.1.0' } }),
    );
  }

  it('checks under the lock with its own progress, and an intact game is an info line', async () => {
    const api = installedApi();
    const pending = deferred();
    api.on('verify_files', () => pending.promise);
    const page = await started(api);
    const run = page.verifyFiles();
    expect(page.state).toMatchObject({ busy: true, verifying: 'next', installing: null });
    expect(page.locked).toBe(true);
    await page.installOrUpdate();
    await page.launch();
    expect(api.commands()).not.toContain('install_update');
    expect(api.commands()).not.toContain('launch_game');
    // Its own phase is taken; an installation's phase (of some other window) is not.
    api.emit('install-progress', { simulator: 'next', phase: 'download', downloaded: 1, total: 9 });
    expect(page.state.progress.next).toBeNull();
    api.emit('install-progress', { simulator: 'next', phase: 'verify', downloaded: 3, total: 12 });
    expect(page.state.progress.next).toMatchObject({ phase: 'verify', downloaded: 3, total: 12 });
    expect(page.state.transfer).toBeNull();
    pending.resolve({ files: 214, damaged: [], missing: [] });
    await run;
    expect(api.calls.find((c) => c.cmd === 'verify_files')?.args).toEqual({ simulator: 'next' });
    expect(page.state).toMatchObject({
      busy: false,
      verifying: null,
      verified: null,
      progress: { next: null },
      info: 'All 214 files are intact.',
      error: null,
    });
    // A late event of the finished check does not bring the bar back.
    api.emit('install-progress', { simulator: 'next', phase: 'verify', downloaded: 12, total: 12 });
    expect(page.state.progress.next).toBeNull();
  });

  it('damage offers Repair, which installs again and clears the findings', async () => {
    const api = installedApi().on('verify_files', () => ({ files: 5, damaged: ['game/a'], missing: ['content/B_P.pak'] }));
    const pending = deferred();
    api.on('repair_files', () => pending.promise);
    const page = await started(api);
    await page.verifyFiles();
    expect(page.state.verified).toEqual({ kind: 'damaged', files: 5, damaged: ['game/a'], missing: ['content/B_P.pak'] });
    expect(page.state.info).toBeNull();
    const run = page.repair();
    expect(page.state).toMatchObject({ busy: true, installing: 'next' });
    api.emit('install-progress', { simulator: 'next', phase: 'download', downloaded: 5, total: 10 });
    expect(page.state.progress.next).toMatchObject({ phase: 'download' });
    pending.resolve('1.1.0');
    await run;
    expect(api.calls.find((c) => c.cmd === 'repair_files')?.args).toEqual({ simulator: 'next' });
    expect(page.state).toMatchObject({ busy: false, installing: null, verified: null, progress: { next: null } });
    expect(page.state.info).toBe('Repair finished. Veltaris was installed again.');
  });

  it('no record to check against says so and offers Repair; a failed repair keeps the offer and can be retried', async () => {
    const api = installedApi().on('verify_files', () => null);
    let attempts = 0;
    api.on('repair_files', () => {
      attempts++;
      throw 'download interrupted: Connection reset by peer';
    });
    const page = await started(api);
    await page.repair(); // nothing to repair before a check
    expect(attempts).toBe(0);
    await page.verifyFiles();
    expect(page.state.verified).toEqual({ kind: 'unrecorded' });
    await page.repair();
    expect(page.state).toMatchObject({ error: 'download interrupted: Connection reset by peer', verified: { kind: 'unrecorded' } });
    expect(page.state.errorRetry).toBe('repair');
    await page.retry();
    expect(attempts).toBe(2);
  });

  it('a refused or unreadable check goes to the error line and unlocks', async () => {
    const api = installedApi().on('verify_files', () => {
      throw 'An installation is already in progress. Please wait.';
    });
    const page = await started(api);
    await page.verifyFiles();
    expect(page.state).toMatchObject({
      busy: false,
      verifying: null,
      error: 'An installation is already in progress. Please wait.',
      errorRetry: null,
    });
    api.on('verify_files', () => ({ files: 'many' }));
    await page.verifyFiles();
    expect(page.state.error).toBe('The launcher gave an answer this page cannot read.');
  });
});
