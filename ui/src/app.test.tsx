// @vitest-environment happy-dom
import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, describe, expect, it } from 'vitest';
import { App } from './app';
import { unbrokenFigures } from './lifecycle-ui';
import { Page } from './page';
import { deferred, FakeApi, flush, last, manifest, report } from './testing/fake-api';

const PILOT = 'maya@example.com';
const OTHER = 'lind@example.org';

let root: HTMLElement;

async function mount(api: FakeApi): Promise<Page> {
  const page = new Page(api, 'veltaris.example');
  root = document.createElement('div');
  document.body.append(root);
  act(() => render(<App page={page} />, root));
  await act(async () => {
    await page.start();
    await flush();
  });
  return page;
}

afterEach(() => {
  act(() => render(null, root));
  root.remove();
});

/** Runs pilot input and lets every reply and render settle. */
async function step(fn: () => void): Promise<void> {
  await act(async () => {
    fn();
    await flush();
  });
}

function buttons(): HTMLButtonElement[] {
  return [...root.querySelectorAll('button')];
}
/** A button's text as read, the no-break spaces that hold figures together read as spaces. */
function shown(b: HTMLElement): string {
  return (b.textContent ?? '').replace(/\u00a0/g, ' ').trim();
}
function button(text: string): HTMLButtonElement {
  const b = buttons().find((x) => shown(x) === text);
  if (!b) throw new Error(`no button "${text}" among ${buttons().map((x) => JSON.stringify(x.textContent)).join(', ')}`);
  return b;
}
function hasButton(text: string): boolean {
  return buttons().some((x) => shown(x) === text);
}
/** The game menu beside the install location, opened if it is not. */
function gameMenuButton(): HTMLButtonElement {
  const b = root.querySelector<HTMLButtonElement>('.game-menu-button');
  if (!b) throw new Error('no game menu');
  return b;
}
async function gameMenuItem(text: string): Promise<HTMLButtonElement> {
  if (gameMenuButton().getAttribute('aria-expanded') !== 'true') await step(() => gameMenuButton().click());
  const item = [...root.querySelectorAll<HTMLButtonElement>('#game-menu [role="menuitem"]')].find((x) => shown(x) === text);
  if (!item) throw new Error(`no "${text}" in the game menu`);
  return item;
}
function type(input: HTMLInputElement, value: string): void {
  input.value = value;
  input.dispatchEvent(new Event('input', { bubbles: true }));
}
/** Fills the sign-in form so that its own checks let it through. */
function fillForm(email = PILOT, password = 'pw'): void {
  type(root.querySelector<HTMLInputElement>('input[type="email"]')!, email);
  const pw = root.querySelector<HTMLInputElement>('input[type="password"]');
  if (pw) type(pw, password);
}
function alertLine(): HTMLElement | null {
  return root.querySelector('[role="alert"]');
}

describe('failure sentences are text, never markup', () => {
  const markup = '<img src="x" onerror="window.__pwned = 1"><b>Invalid</b> & <i>credentials</i>';

  it('on the sign-in form', async () => {
    const api = new FakeApi().on('auth_state', () => report()).on('sign_in', () => {
      throw markup;
    });
    await mount(api);
    await step(() => fillForm());
    await step(() => button('Sign in').click());
    expect(alertLine()?.textContent).toBe(markup);
    expect(alertLine()?.children).toHaveLength(0);
    expect(root.querySelector('img[src="x"], b, i')).toBeNull();
  });

  it('on the home screen and in the launcher update sentence', async () => {
    const api = new FakeApi()
      .on('auth_state', () => report({ signedIn: PILOT }))
      .on('get_manifest', () => manifest())
      .on('install_update', () => {
        throw markup;
      });
    api.updaterCheckReply = () => ({ version: '<b>9</b>' });
    api.updaterInstall = () => Promise.reject(new Error('<script>bad()</script>'));
    await mount(api);
    // A failure, drawn and announced as one.
    const info = root.querySelector('.update-failure [role="alert"]');
    expect(info?.textContent).toBe(
      "Launcher update to <b>9</b> couldn't be applied (<script>bad()</script>). " +
        'Continuing with the current version — reinstall from veltaris.example to update.',
    );
    await step(() => button('Install Veltaris · 1.5 GB · needs 3.0 GB free').click());
    expect(alertLine()?.textContent).toBe(markup);
    expect(root.querySelector('script, b, img[src="x"]')).toBeNull();
  });
});

describe('installation progress', () => {
  it('ignores events of the wrong shape and shows the right ones', async () => {
    const api = new FakeApi()
      .on('auth_state', () => report({ signedIn: PILOT }))
      .on('get_manifest', () => manifest())
      .on('install_update', () => deferred().promise);
    await mount(api);
    await step(() => button('Install Veltaris · 1.5 GB · needs 3.0 GB free').click());
    expect(button('Installing Veltaris…').disabled).toBe(true);
    expect(button('Change…').disabled).toBe(true);
    // The account menu opens for Settings only: no switch, add or sign-out mid-install.
    await step(() => root.querySelector<HTMLButtonElement>('.account-button')!.click());
    expect(button('Settings…').disabled).toBe(false);
    expect(root.querySelector<HTMLButtonElement>('.menu-pick')!.disabled).toBe(true);
    for (const locked of ['＋ Add account', 'Sign out', 'Check for launcher updates']) expect(button(locked).disabled).toBe(true);
    await step(() => root.querySelector<HTMLButtonElement>('.account-button')!.click());

    const good = { simulator: 'next', phase: 'download', downloaded: 676_457_349, total: 1_610_612_736 };
    for (const bad of [
      { ...good, downloaded: '676457349' },
      { ...good, phase: null },
      { ...good, simulator: 'classic' },
      { phase: 'download', downloaded: 1, total: 2 },
      [good],
      null,
    ]) {
      await step(() => api.emit('install-progress', bad));
      expect(root.querySelector('[role="progressbar"]')).toBeNull();
    }

    await step(() => api.emit('install-progress', good));
    const bar = root.querySelector('[role="progressbar"]')!;
    expect(bar.getAttribute('aria-label')).toBe('Veltaris installation');
    expect([bar.getAttribute('aria-valuemin'), bar.getAttribute('aria-valuemax'), bar.getAttribute('aria-valuenow')]).toEqual(['0', '100', '42']);
    expect(root.querySelector('.progress .bar-label')?.textContent).toBe('Downloading 42% · 645 MB / 1.5 GB');

    await step(() => api.emit('install-progress', { ...good, downloaded: 0, total: 0 }));
    expect(root.querySelector('[role="progressbar"]')?.hasAttribute('aria-valuenow')).toBe(false);
    expect(root.querySelector('.bar-fill-indeterminate')).not.toBeNull();
    expect(root.querySelector('.progress .bar-label')?.textContent).toBe('Downloading Veltaris…');

    // Pause sits beside the bar while the download or the unpacking runs, never during the swap.
    const cancel = () => root.querySelector<HTMLButtonElement>('.progress button.cancel-install');
    expect(cancel()?.textContent).toBe('Pause');
    expect(cancel()?.getAttribute('aria-label')).toBe('Pause installation');
    await step(() => api.emit('install-progress', { ...good, phase: 'install', downloaded: 0, total: 0, step: 'unpack' }));
    expect(cancel()).not.toBeNull();
    await step(() => api.emit('install-progress', { ...good, phase: 'install', downloaded: 0, total: 0, step: 'swap' }));
    expect(cancel()).toBeNull();
    expect(root.querySelector('.progress .bar-label')?.textContent).toBe('Installing Veltaris…');

    await step(() => api.emit('install-progress', { ...good, phase: 'done', downloaded: 0, total: 0 }));
    expect(root.querySelector('[role="progressbar"]')).toBeNull();
  });
});

describe('roster', () => {
  function rosterApi() {
    return new FakeApi()
      .on('auth_state', () => report({ accounts: [{ email: PILOT }, { email: OTHER, ready: false }] }))
      .on('switch_account', (a) => {
        throw a.password === null ? 'password_required' : 'Invalid login credentials';
      });
  }

  it('lists the pilots with their hints and named forget buttons', async () => {
    await mount(rosterApi());
    expect(root.querySelector('h1')?.textContent).toBe('Choose a pilot');
    const picks = [...root.querySelectorAll('.pick')].map((b) => b.textContent);
    expect(picks).toEqual([`M${PILOT}Saved · click to enter`, `L${OTHER}Password required`]);
    const forget = [...root.querySelectorAll('.forget')];
    expect(forget.map((b) => b.getAttribute('aria-label'))).toEqual([`Forget ${PILOT}`, `Forget ${OTHER}`]);
    expect(forget.every((b) => b.getAttribute('title') === 'Forget this account' && b.textContent === '✕')).toBe(true);
    expect(hasButton('＋ Add another account')).toBe(true);
    expect(root.querySelector('[role="status"]')).toBeNull();
  });

  it('asks for the password in the row, and Cancel turns it back', async () => {
    const api = rosterApi();
    await mount(api);
    await step(() => (root.querySelectorAll('.pick')[1] as HTMLButtonElement).click());
    const input = root.querySelector<HTMLInputElement>('.prompt input[type="password"]')!;
    expect(input.placeholder).toBe('Password');
    expect(document.activeElement).toBe(input);
    expect(alertLine()).toBeNull();
    expect(root.querySelector('.prompt')?.textContent).toContain(OTHER);

    await step(() => type(input, 'secret'));
    await step(() => button('Sign in').click());
    expect(last(api.calls)).toEqual({ cmd: 'switch_account', args: { email: OTHER, password: 'secret' } });
    expect(alertLine()?.textContent).toBe('Invalid login credentials');

    await step(() => button('Cancel').click());
    expect(root.querySelector('.prompt')).toBeNull();
    expect(root.querySelectorAll('.pick')).toHaveLength(2);
    // Reopening starts with an empty password.
    await step(() => (root.querySelectorAll('.pick')[1] as HTMLButtonElement).click());
    expect(root.querySelector<HTMLInputElement>('.prompt input')!.value).toBe('');
  });

  it('shows "…" on the prompt while the switch is waiting', async () => {
    const api = rosterApi();
    await mount(api);
    await step(() => (root.querySelectorAll('.pick')[1] as HTMLButtonElement).click());
    const pending = deferred();
    api.on('switch_account', () => pending.promise);
    await step(() => button('Sign in').click());
    expect(button('…').disabled).toBe(true);
    expect([...root.querySelectorAll<HTMLButtonElement>('.pick')].every((b) => b.disabled)).toBe(true);
    await step(() => pending.reject('Invalid login credentials'));
    expect(button('Sign in').disabled).toBe(false);
  });

  it('"＋ Add another account" shows the form with "Back to pilots"', async () => {
    await mount(rosterApi());
    await step(() => button('＋ Add another account').click());
    expect(root.querySelector('input[type="email"]')).not.toBeNull();
    await step(() => button('Back to pilots').click());
    expect(root.querySelectorAll('.pick')).toHaveLength(2);
  });
});

describe('settings of another user', () => {
  const SENTENCE =
    "The settings file '/Users/maya/Library/Application Support/com.veltaris.launcher/config.json' belongs to another user (root), " +
    "so the launcher cannot keep your settings in it; give it back by running sudo chown -R maya " +
    "'/Users/maya/Library/Application Support/com.veltaris.launcher' and try again.";
  const notice = () => root.querySelector('[aria-label="Settings file"]');

  it('the empty sign-in form carries the sentence as its headline, and a sign-in fails with it', async () => {
    const api = new FakeApi().on('auth_state', () => report({ settingsError: SENTENCE })).on('sign_in', () => {
      throw SENTENCE;
    });
    await mount(api);
    expect(root.querySelector('h1')?.textContent).toBe('Sign in');
    expect(notice()?.getAttribute('role')).toBe('alert');
    expect(notice()?.textContent).toBe(SENTENCE);
    expect(root.querySelectorAll('.pick')).toHaveLength(0);

    fillForm();
    await step(() => button('Sign in').click());
    expect(notice()?.textContent).toBe(SENTENCE);
    expect(root.querySelector('.line-error')?.textContent).toBe(SENTENCE);
  });

  it('goes once the settings are given back, and is text, never markup', async () => {
    let sentence: string | undefined = '<b>root</b> owns <img src="x">';
    const api = new FakeApi().on('auth_state', () => report({ settingsError: sentence })).on('sign_in', () => {
      sentence = undefined;
      return PILOT;
    });
    await mount(api);
    expect(notice()?.textContent).toBe('<b>root</b> owns <img src="x">');
    expect(root.querySelector('b, img[src="x"]')).toBeNull();

    fillForm();
    await step(() => button('Sign in').click());
    expect(notice()).toBeNull();
  });

  it('stands above a roster too', async () => {
    await mount(new FakeApi().on('auth_state', () => report({ accounts: [{ email: PILOT }], settingsError: SENTENCE })));
    expect(root.querySelector('h1')?.textContent).toBe('Choose a pilot');
    expect(notice()?.textContent).toBe(SENTENCE);
  });

  it('is absent while the settings are in order', async () => {
    await mount(new FakeApi().on('auth_state', () => report()));
    expect(notice()).toBeNull();
  });
});

describe('sign-in form', () => {
  it('starts in sign-in mode with the remember box checked, and its hint follows the box', async () => {
    await mount(new FakeApi().on('auth_state', () => report()));
    const email = root.querySelector<HTMLInputElement>('input[type="email"]')!;
    expect(document.activeElement).toBe(email);
    expect(root.querySelector('label[for="email"]')?.textContent).toBe('Email');
    expect(root.querySelector<HTMLInputElement>('input[type="password"]')?.placeholder).toBe('••••••••');
    const box = root.querySelector<HTMLInputElement>('input[type="checkbox"]')!;
    expect(box.checked).toBe(true);
    expect(root.querySelector('.check')?.textContent).toBe('Remember me on this device');
    expect(root.querySelector('.hint')?.textContent).toBe('Stays signed in — anyone on this device can launch it.');
    await step(() => {
      box.checked = false;
      box.dispatchEvent(new Event('change', { bubbles: true }));
    });
    expect(root.querySelector('.hint')?.textContent).toBe('Asks for the password every time (keeps it locked).');
    expect([...root.querySelectorAll('.links button')].map((b) => b.textContent)).toEqual(['Create account', 'Forgot password?']);
  });

  it('switches between its three modes', async () => {
    await mount(new FakeApi().on('auth_state', () => report()));
    const submit = () => root.querySelector<HTMLButtonElement>('button[type="submit"]')!.textContent;
    const links = () => [...root.querySelectorAll('.links button')].map((b) => b.textContent);
    await step(() => button('Create account').click());
    expect(submit()).toBe('Create account');
    expect(links()).toEqual(['Sign in', 'Forgot password?']);
    expect(root.querySelector('input[type="password"]')).not.toBeNull();
    await step(() => button('Forgot password?').click());
    expect(submit()).toBe('Send reset link');
    expect(links()).toEqual(['Sign in', 'Create account']);
    expect(root.querySelector('input[type="password"]')).toBeNull();
    expect(root.querySelector('input[type="checkbox"]')).toBeNull();
  });

  it('says "Working…" while busy and shows the confirmation after creating an account', async () => {
    const pending = deferred();
    const api = new FakeApi().on('auth_state', () => report()).on('sign_up', () => pending.promise);
    await mount(api);
    await step(() => button('Create account').click());
    fillForm();
    await step(() => root.querySelector('form')!.dispatchEvent(new Event('submit', { bubbles: true, cancelable: true })));
    expect(root.querySelector<HTMLButtonElement>('button[type="submit"]')).toMatchObject({ textContent: 'Working…', disabled: true });
    await step(() => pending.resolve('confirm'));
    expect(root.querySelector('[role="status"]')?.textContent).toBe('Account created. Check your email to confirm it, then sign in.');
    expect(root.querySelector('button[type="submit"]')?.textContent).toBe('Sign in');
    expect(root.querySelector<HTMLInputElement>('input[type="email"]')!.value).toBe(PILOT);
  });
});

describe('home screen', () => {
  function homeApi() {
    let active = PILOT;
    return new FakeApi()
      .on('auth_state', () =>
        report({ signedIn: active, accounts: [{ email: PILOT }, { email: OTHER, ready: false }], next: { game_installed: true, installed_version: '1.1.0' } }),
      )
      .on('get_manifest', () => manifest())
      .on('switch_account', (a) => (active = String(a.email)));
  }

  it('has the Simulator region, versions and the Play button', async () => {
    await mount(homeApi());
    const region = root.querySelector('section[aria-label="Simulator"]')!;
    expect(region).not.toBeNull();
    expect([...region.querySelectorAll('.version')].map((v) => v.textContent)).toEqual(['Installed1.1.0', 'Latest release1.1.0']);
    expect(region.querySelector('.location-label')?.textContent).toBe('Installed at');
    expect(hasButton('Change…')).toBe(false);
    expect(button('Play Veltaris').disabled).toBe(false);
    expect(root.querySelector('.product-name')?.textContent).toBe('Veltaris');
    expect(root.querySelector('.product-mark')?.getAttribute('alt')).toBe('');
  });

  it('"Open folder" beside an installed game asks the launcher to show its folder; a failure goes to the error line', async () => {
    const api = homeApi();
    await mount(api);
    const open = await gameMenuItem('Open folder');
    expect(open.title).toBe('Open the game folder');
    await step(() => open.click());
    expect(last(api.calls)).toEqual({ cmd: 'shell:open-game-folder', args: { simulator: 'next' } });
    expect(alertLine()).toBeNull();
    // The menu folds once an entry is picked, the focus back on its button.
    expect(root.querySelector('#game-menu')).toBeNull();
    expect(document.activeElement).toBe(gameMenuButton());

    api.openGameFolderReply = () => Promise.reject('Could not open the game folder: no such file');
    const again = await gameMenuItem('Open folder');
    await step(() => again.click());
    expect(alertLine()?.textContent).toBe('Could not open the game folder: no such file');
  });

  it('"Verify files" shows the check on its own bar, is locked while it runs, and damage gets a notice with Repair', async () => {
    const api = homeApi();
    const check = deferred();
    api.on('verify_files', () => check.promise);
    await mount(api);
    const verify = await gameMenuItem('Verify files');
    await step(() => verify.click());
    expect((await gameMenuItem('Verify files')).disabled).toBe(true);
    expect(root.querySelector<HTMLButtonElement>('.account-button')!.disabled).toBe(true);
    await step(() => gameMenuButton().click());
    await step(() => api.emit('install-progress', { simulator: 'next', phase: 'verify', downloaded: 1, total: 4 }));
    const bar = root.querySelector('[role="progressbar"]')!;
    expect(bar.getAttribute('aria-label')).toBe('Veltaris file check');
    expect(bar.getAttribute('aria-valuenow')).toBe('25');
    expect(root.querySelector('.bar-label')?.textContent).toBe('Verifying files 25% · 0 MB / 0 MB');
    expect(root.querySelector('.cancel-install')).toBeNull();
    await step(() => check.resolve({ files: 9, damaged: ['game/a.bin', 'game/b.bin'], missing: ['game/c.bin'] }));
    expect(root.querySelector('[role="progressbar"]')).toBeNull();
    const notice = root.querySelector('[aria-label="File check"]')!;
    expect(notice.querySelector('strong')?.textContent).toBe('2 files differ and 1 is missing.');
    expect([...notice.querySelectorAll('li')].map((li) => li.textContent)).toEqual(['game/a.bin', 'game/b.bin', 'game/c.bin (missing)']);
    await step(() => button('Repair').click());
    // (The repair, failing here, is followed by a read of the room the next attempt needs.)
    expect(api.calls.find((c) => c.cmd === 'repair_files')).toMatchObject({ cmd: 'repair_files', args: { simulator: 'next' } });
  });

  it('offers no "Verify files" before the game is installed, and an intact game is one quiet line', async () => {
    await mount(new FakeApi().on('auth_state', () => report({ signedIn: PILOT })).on('get_manifest', () => manifest()));
    expect(hasButton('Verify files')).toBe(false);
    expect(root.querySelector('.game-menu-button')).toBeNull();
    act(() => render(null, root));
    root.remove();
    await mount(homeApi().on('verify_files', () => ({ files: 3, damaged: [], missing: [] })));
    const verify = await gameMenuItem('Verify files');
    await step(() => verify.click());
    expect(root.querySelector('[role="status"]')?.textContent).toBe('All 3 files are intact.');
    expect(hasButton('Repair')).toBe(false);
  });

  describe('the game menu beside the install location', () => {
    function key(target: Element, k: string): void {
      target.dispatchEvent(new KeyboardEvent('keydown', { key: k, bubbles: true, cancelable: true }));
    }
    const items = () => [...root.querySelectorAll<HTMLButtonElement>('#game-menu [role="menuitem"]')];

    it('is one menu button holding Open folder, Verify files, Move… and Uninstall…', async () => {
      await mount(homeApi());
      const menuButton = gameMenuButton();
      expect([menuButton.getAttribute('aria-haspopup'), menuButton.getAttribute('aria-expanded')]).toEqual(['menu', 'false']);
      for (const gone of ['Open folder', 'Verify files', 'Move…', 'Uninstall…']) expect(hasButton(gone)).toBe(false);
      await step(() => menuButton.click());
      expect(menuButton.getAttribute('aria-expanded')).toBe('true');
      const menu = root.querySelector('#game-menu')!;
      expect([menu.getAttribute('role'), menu.getAttribute('aria-label'), menuButton.getAttribute('aria-controls')]).toEqual(['menu', 'Game', 'game-menu']);
      expect(items().map(shown)).toEqual(['Open folder', 'Verify files', 'Move…', 'Uninstall…']);
      expect(items().every((i) => !i.disabled && i.tabIndex === -1)).toBe(true);
      expect(document.activeElement).toBe(items()[0]);
      // A press outside folds it.
      await step(() => document.body.dispatchEvent(new PointerEvent('pointerdown', { bubbles: true })));
      expect(root.querySelector('#game-menu')).toBeNull();
    });

    it('works from the keyboard: Enter, Space and the arrows open it, arrows move, Escape gives the focus back', async () => {
      await mount(homeApi());
      const menuButton = gameMenuButton();
      menuButton.focus();
      await step(() => key(menuButton, 'Enter'));
      expect(document.activeElement).toBe(items()[0]);
      const menu = root.querySelector('#game-menu')!;
      await step(() => key(menu, 'ArrowDown'));
      expect(document.activeElement).toBe(items()[1]);
      await step(() => key(menu, 'End'));
      expect(document.activeElement).toBe(items()[3]);
      await step(() => key(menu, 'ArrowDown'));
      expect(document.activeElement).toBe(items()[0]);
      await step(() => key(menu, 'ArrowUp'));
      expect(shown(document.activeElement as HTMLElement)).toBe('Uninstall…');
      await step(() => key(menu, 'Escape'));
      expect(root.querySelector('#game-menu')).toBeNull();
      expect(document.activeElement).toBe(menuButton);
      expect(menuButton.getAttribute('aria-expanded')).toBe('false');

      await step(() => key(menuButton, ' '));
      expect(document.activeElement).toBe(items()[0]);
      await step(() => key(root.querySelector('#game-menu')!, 'Escape'));
      await step(() => key(menuButton, 'ArrowUp'));
      expect(shown(document.activeElement as HTMLElement)).toBe('Uninstall…');
      await step(() => key(root.querySelector('#game-menu')!, 'Tab'));
      expect(root.querySelector('#game-menu')).toBeNull();
      await step(() => key(menuButton, 'ArrowDown'));
      expect(document.activeElement).toBe(items()[0]);
    });

    it('Uninstall… folds the menu and asks, the question holding the focus', async () => {
      const api = homeApi();
      await mount(api);
      const uninstall = await gameMenuItem('Uninstall…');
      await step(() => uninstall.click());
      expect(root.querySelector('#game-menu')).toBeNull();
      expect(shown(document.activeElement as HTMLElement)).toBe('Keep the game');
      expect(api.commands()).not.toContain('uninstall_game');
    });

    it('while the game runs only Open folder stays open to the pilot', async () => {
      const api = homeApi().on('launch_game', () => null);
      await mount(api);
      await step(() => button('Play Veltaris').click());
      await step(() => api.emit('game-state', { simulator: 'next', running: true }));
      expect(hasButton('Playing…')).toBe(true);
      await step(() => gameMenuButton().click());
      expect(items().map((i) => [shown(i), i.disabled])).toEqual([
        ['Open folder', false],
        ['Verify files', true],
        ['Move…', true],
        ['Uninstall…', true],
      ]);
      // The arrows pass over the entries that cannot be used.
      expect(document.activeElement).toBe(items()[0]);
      await step(() => key(root.querySelector('#game-menu')!, 'ArrowDown'));
      expect(document.activeElement).toBe(items()[0]);
    });
  });

  it.each([
    ['Install Veltaris · 58 MB · needs 59 MB free', 'Install Veltaris · 58\u00a0MB · needs 59\u00a0MB free'],
    ['Install Veltaris · under 1 MB · needs 1.2 GB free', 'Install Veltaris · under\u00a01\u00a0MB · needs 1.2\u00a0GB free'],
    ['Resume · 700 MB left', 'Resume · 700\u00a0MB left'],
    ['Play Veltaris', 'Play Veltaris'],
    ['Update Veltaris', 'Update Veltaris'],
  ])('"%s" is drawn with its figures whole', (label, drawn) => {
    expect(unbrokenFigures(label)).toBe(drawn);
  });

  it('the install label keeps each figure whole: no-break spaces inside "1.5 GB" and "3.0 GB", plain ones between words', async () => {
    await mount(new FakeApi().on('auth_state', () => report({ signedIn: PILOT })).on('get_manifest', () => manifest()));
    const label = root.querySelector('.play')!.textContent!;
    expect(label).toBe('Install Veltaris · 1.5\u00a0GB · needs 3.0\u00a0GB free');
  });

  it('offers no "Open folder" before the game is installed', async () => {
    await mount(new FakeApi().on('auth_state', () => report({ signedIn: PILOT })).on('get_manifest', () => manifest()));
    expect(hasButton('Change…')).toBe(true);
    expect(hasButton('Open folder')).toBe(false);
  });

  it('opens the account menu, reports it, and switches from it', async () => {
    const api = homeApi();
    await mount(api);
    const account = root.querySelector<HTMLButtonElement>('.account-button')!;
    expect(account.getAttribute('aria-expanded')).toBe('false');
    expect(account.textContent).toBe(`${PILOT}▾`);
    await step(() => account.click());
    expect(account.getAttribute('aria-expanded')).toBe('true');
    expect(root.querySelector('.menu-title')?.textContent).toBe('Pilots');
    expect([...root.querySelectorAll('.menu-pick')].map((b) => b.textContent)).toEqual([`${PILOT}Active`, `${OTHER}Password`]);
    expect([...root.querySelectorAll('.menu .forget')].map((b) => b.getAttribute('aria-label'))).toEqual([`Forget ${OTHER}`]);
    expect(hasButton('＋ Add account') && hasButton('Sign out')).toBe(true);

    await step(() => (root.querySelectorAll('.menu-pick')[1] as HTMLButtonElement).click());
    expect(api.calls.find((c) => c.cmd === 'switch_account')?.args).toEqual({ email: OTHER, password: null });
    expect(root.querySelector('.menu')).toBeNull();
    expect(root.querySelector('.account-button')?.textContent).toBe(`${OTHER}▾`);
    // The new pilot's home opens on its main action.
    expect(document.activeElement).toBe(root.querySelector('.play'));
  });

  it('folds the account menu away on Escape (focus back on its button) and on a press outside it, not inside', async () => {
    await mount(homeApi());
    const account = root.querySelector<HTMLButtonElement>('.account-button')!;
    const press = (target: Element) => target.dispatchEvent(new PointerEvent('pointerdown', { bubbles: true }));

    await step(() => account.click());
    (root.querySelector('.menu-pick') as HTMLButtonElement).focus();
    await step(() => document.activeElement!.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true })));
    expect(root.querySelector('.menu')).toBeNull();
    expect(account.getAttribute('aria-expanded')).toBe('false');
    expect(document.activeElement).toBe(account);

    await step(() => account.click());
    await step(() => press(root.querySelector('.menu-title')!));
    expect(root.querySelector('.menu')).not.toBeNull();
    await step(() => press(root.querySelector('.product-name')!));
    expect(root.querySelector('.menu')).toBeNull();
  });

  it('the menu\'s footer names the launcher\'s version and checks for launcher updates', async () => {
    const api = homeApi().on('launcher_version', () => '1.1.0');
    await mount(api);
    await step(() => root.querySelector<HTMLButtonElement>('.account-button')!.click());
    expect(root.querySelector('.menu-version')?.textContent).toBe('Veltaris Launcher 1.1.0');
    expect(root.querySelector('.menu-check-line')?.textContent).toBe('');

    // No offer: a quiet line, and no notice.
    const check = deferred<unknown>();
    api.updaterCheckReply = () => check.promise;
    await step(() => button('Check for launcher updates').click());
    expect(root.querySelector('.menu-check-line')?.textContent).toBe('Checking for launcher updates…');
    expect(button('Check for launcher updates').disabled).toBe(true);
    await step(() => check.resolve(null));
    expect(root.querySelector('.menu-check-line')?.textContent).toBe('The launcher is up to date.');
    expect(root.querySelector('section[aria-label="Launcher update"]')).toBeNull();

    // A failure is said with the updater's own sentence.
    api.updaterCheckReply = () => Promise.reject('update check failed: error sending request: Connection refused');
    await step(() => button('Check for launcher updates').click());
    expect([...root.querySelectorAll('.menu-check')].map((p) => p.textContent)).toEqual([
      'Couldn’t check for launcher updates.',
      "Can't reach the Veltaris servers. Check your internet connection.",
      'update check failed: error sending request: Connection refused',
    ]);

    // An offer: the late-update notice with "Restart to update", which applies it.
    api.updaterCheckReply = () => ({ version: '1.2.0' });
    await step(() => button('Check for launcher updates').click());
    expect(root.querySelector('.menu-check-line')?.textContent).toBe('Launcher update 1.2.0 is ready');
    const notice = root.querySelector('section[aria-label="Launcher update"]')!;
    expect(notice.textContent).toBe('Launcher update 1.2.0 is readyRestart to update');
    await step(() => button('Restart to update').click());
    expect(api.commands().slice(-2)).toEqual(['shell:updater/install', 'shell:restart']);
    expect(api.commands().filter((c) => c === 'launcher_version')).toHaveLength(1);
  });

  it('"＋ Add account" shows the form with "Cancel" back to home', async () => {
    await mount(homeApi());
    await step(() => root.querySelector<HTMLButtonElement>('.account-button')!.click());
    await step(() => button('＋ Add account').click());
    expect(root.querySelector('input[type="email"]')).not.toBeNull();
    await step(() => button('Cancel').click());
    expect(root.querySelector('section[aria-label="Simulator"]')).not.toBeNull();
  });

  it('shows the failed-check notice with a retry, and the unavailable notice', async () => {
    const api = homeApi().on('get_manifest', () => {
      throw 'Could not reach the update server.';
    });
    await mount(api);
    expect(root.querySelector('.notice')?.textContent).toBe(
      'Couldn’t check for Veltaris updates.Your installed version is still available.Retry release check',
    );
    expect(alertLine()).toBeNull();
    api.on('get_manifest', () => null);
    await step(() => button('Retry release check').click());
    expect(root.querySelector('.notice strong')?.textContent).toBe('Veltaris is not available on this platform yet.');
    expect(root.querySelector('.location')).toBeNull();
    expect(button('Not available').disabled).toBe(true);
  });
});

describe('patch notes', () => {
  function notesApi(patchNotes: unknown) {
    return new FakeApi()
      .on('auth_state', () => report({ signedIn: PILOT }))
      .on('get_manifest', () => ({ ...manifest('2.4.0'), patchNotes }));
  }

  it('are folded under "What\'s new in <version>" and shown as plain text with their line breaks', async () => {
    const notes = 'New map: <b>Foundry</b>\n<img src="x" onerror="window.__pwned = 1">Two-lap race & 13 lessons';
    await mount(notesApi(notes));
    const details = root.querySelector('details.notes') as HTMLDetailsElement;
    expect(details).not.toBeNull();
    expect(details.open).toBe(false);
    expect(details.querySelector('summary')?.textContent).toBe("What's new in 2.4.0");
    const text = details.querySelector('.notes-text')!;
    expect(text.textContent).toBe(notes);
    expect(text.children).toHaveLength(0);
    expect(root.querySelector('b, img[src="x"]')).toBeNull();
  });

  it.each([
    ['no notes', null],
    ['empty notes', ''],
    ['blank notes', ' \n '],
    ['notes that are not text', { html: '<b>x</b>' }],
  ])('are left out with %s', async (_name, value) => {
    await mount(notesApi(value));
    expect(root.querySelector('.notes')).toBeNull();
  });

  it('go with an unavailable release', async () => {
    let reply: unknown = { ...manifest('2.4.0'), patchNotes: 'Faster loading.' };
    const api = new FakeApi().on('auth_state', () => report({ signedIn: PILOT })).on('get_manifest', () => reply);
    const page = await mount(api);
    expect(root.querySelector('.notes summary')?.textContent).toBe("What's new in 2.4.0");
    reply = null;
    await step(() => void page.checkRelease('next'));
    expect(root.querySelector('.notes')).toBeNull();
  });
});

describe('rate and time left', () => {
  it('appear under the label once the launcher has timed a second of the download, and say when it waits', async () => {
    const api = new FakeApi()
      .on('auth_state', () => report({ signedIn: PILOT }))
      .on('get_manifest', () => manifest())
      .on('install_update', () => deferred().promise);
    await mount(api);
    await step(() => button('Install Veltaris · 1.5 GB · needs 3.0 GB free').click());
    const MIB = 1_048_576;
    const ev = (downloaded: number, elapsed_ms: number, idle_ms = 0) => ({
      simulator: 'next',
      phase: 'download',
      downloaded,
      total: 1_610_612_736,
      elapsed_ms,
      idle_ms,
    });
    const rate = () => root.querySelector('.progress .bar-rate')?.textContent ?? null;

    await step(() => api.emit('install-progress', ev(0, 0)));
    expect(rate()).toBeNull();
    await step(() => api.emit('install-progress', ev(2 * MIB, 500)));
    expect(rate()).toBeNull();
    await step(() => api.emit('install-progress', ev(25 * MIB, 2000)));
    // 12.5 MB/s; 1511 MB left → 121 s.
    expect(rate()).toBe('12.5 MB/s · about 2 min left');
    expect(root.querySelector('.progress .bar-label')?.textContent).toBe('Downloading 2% · 25 MB / 1.5 GB');
    await step(() => api.emit('install-progress', ev(25 * MIB, 7000, 5000)));
    expect(rate()).toBe('Waiting for the server…');
    // Unpacking has no rate.
    await step(() => api.emit('install-progress', { simulator: 'next', phase: 'install', downloaded: 0, total: 0 }));
    expect(rate()).toBeNull();
  });
});

describe('playing', () => {
  function playingApi(launched: { promise: Promise<unknown> }) {
    return new FakeApi()
      .on('auth_state', () => report({ signedIn: PILOT, next: { installed_version: '1.1.0', game_installed: true } }))
      .on('get_manifest', () => manifest('1.1.0'))
      .on('check_session', () => 'online')
      .on('launch_game', () => launched.promise);
  }

  it('shows "Playing…" until the game reports its end', async () => {
    const launched = deferred();
    const api = playingApi(launched);
    await mount(api);
    await step(() => button('Play Veltaris').click());
    expect(button('Launching Veltaris…').disabled).toBe(true);
    await step(() => api.emit('game-state', { simulator: 'next', running: true }));
    await step(() => launched.resolve(null));
    expect(hasButton('Playing…')).toBe(true);
    await step(() => api.emit('game-state', { simulator: 'next', running: false }));
    expect(button('Play Veltaris').disabled).toBe(false);
  });

  it('asks before a second copy, and lasts while any copy runs', async () => {
    const api = playingApi({ promise: Promise.resolve(null) });
    await mount(api);
    await step(() => button('Play Veltaris').click());
    await step(() => api.emit('game-state', { simulator: 'next', running: true }));
    const launches = () => api.commands().filter((c) => c === 'launch_game').length;
    expect(launches()).toBe(1);

    // Play again: the page says so and starts nothing.
    await step(() => button('Playing…').click());
    expect(root.querySelector('.second-copy')?.textContent).toContain('Veltaris is already running.');
    expect(launches()).toBe(1);
    await step(() => button("Don't start another").click());
    expect(root.querySelector('.second-copy')).toBeNull();
    expect(launches()).toBe(1);

    // On purpose: a second copy.
    await step(() => button('Playing…').click());
    await step(() => button('Start another copy').click());
    await step(() => api.emit('game-state', { simulator: 'next', running: true }));
    expect(launches()).toBe(2);

    // The first copy quits: the second still runs.
    await step(() => api.emit('game-state', { simulator: 'next', running: false }));
    expect(hasButton('Playing…')).toBe(true);
    await step(() => api.emit('game-state', { simulator: 'next', running: false }));
    expect(button('Play Veltaris').disabled).toBe(false);
  });

  it('a launch that answers before its game\'s event counts once', async () => {
    const api = playingApi({ promise: Promise.resolve(null) });
    await mount(api);
    await step(() => button('Play Veltaris').click());
    expect(hasButton('Playing…')).toBe(true);
    // The "running" event arrives after the reply over the loopback bridge.
    await step(() => api.emit('game-state', { simulator: 'next', running: true }));
    await step(() => api.emit('game-state', { simulator: 'next', running: false }));
    expect(button('Play Veltaris').disabled).toBe(false);
  });
});

describe('start-up screen', () => {
  it('shows the brand and "Starting…" until the first state report, never the form', async () => {
    const state = deferred<unknown>();
    const api = new FakeApi().on('auth_state', () => state.promise).on('get_manifest', () => manifest());
    const page = new Page(api, 'veltaris.example');
    root = document.createElement('div');
    document.body.append(root);
    act(() => render(<App page={page} />, root));
    let running!: Promise<void>;
    await step(() => {
      running = page.start();
    });
    expect(root.querySelector('h1 img')?.getAttribute('alt')).toBe('Veltaris Simulator');
    expect(root.querySelector('main')?.textContent).toBe('Simulator LauncherStarting…');
    expect(root.querySelector('input, button')).toBeNull();
    await step(() => state.resolve(report({ signedIn: PILOT })));
    await act(() => running);
    expect(root.querySelector('section[aria-label="Simulator"]')).not.toBeNull();
    expect(root.querySelector('input[type="email"]')).toBeNull();
  });
});

describe('failure headlines', () => {
  const CUT = 'download interrupted: error sending request: transfer closed with 20124336 bytes remaining to read';

  it('puts a plain headline above the unchanged sentence; the kept bytes make Resume the one main action', async () => {
    let fail = true;
    let cut = false;
    const kept = () => {
      const r = report({ signedIn: PILOT });
      if (cut && fail) Object.assign(r.installations.next, { download_kept: 966_367_642, download_size: 1_610_612_736 });
      return r;
    };
    const api = new FakeApi()
      .on('auth_state', kept)
      .on('get_manifest', () => manifest())
      .on('install_update', () => {
        cut = true;
        if (fail) throw CUT;
        return null;
      });
    await mount(api);
    await step(() => button('Install Veltaris · 1.5 GB · needs 3.0 GB free').click());
    const alert = alertLine()!;
    expect(alert.querySelector('.failure-headline')?.textContent).toBe(
      'The download broke off before it finished. Resume to continue where it stopped.',
    );
    expect(alert.querySelector('.failure-detail')?.textContent).toBe(CUT);
    // No second button competes with the main one.
    expect(hasButton('Retry')).toBe(false);
    expect(root.querySelector('.paused .bar-label')?.textContent).toBe('Paused · 60% of 1.5 GB');
    expect(document.activeElement).toBe(button('Resume · 614 MB left'));
    fail = false;
    await step(() => button('Resume · 614 MB left').click());
    expect(api.commands().filter((c) => c === 'install_update')).toHaveLength(2);
    expect(alertLine()).toBeNull();
    expect(root.querySelector('.paused')).toBeNull();
  });

  it('leaves an already plain sentence alone', async () => {
    const api = new FakeApi().on('auth_state', () => report()).on('sign_in', () => {
      throw 'Invalid login credentials';
    });
    await mount(api);
    await step(() => fillForm());
    await step(() => button('Sign in').click());
    expect(alertLine()?.textContent).toBe('Invalid login credentials');
    expect(root.querySelector('.failure-headline')).toBeNull();
    expect(hasButton('Retry')).toBe(false);
  });
});

describe('late launcher update', () => {
  it('is a notice whose button is disabled while an installation runs', async () => {
    const install = deferred<unknown>();
    const api = new FakeApi()
      .on('auth_state', () => report({ signedIn: PILOT }))
      .on('get_manifest', () => manifest())
      .on('install_update', () => install.promise);
    const page = await mount(api);
    await step(() => button('Install Veltaris · 1.5 GB · needs 3.0 GB free').click());
    await step(() => page['set']({ lateUpdate: '1.2.0' }));
    const notice = root.querySelector('section[aria-label="Launcher update"]')!;
    expect(notice.textContent).toBe('Launcher update 1.2.0 is readyRestart to update');
    expect(button('Restart to update').disabled).toBe(true);
    await step(() => install.resolve(null));
    expect(button('Restart to update').disabled).toBe(false);
    await step(() => button('Restart to update').click());
    expect(api.commands()).toContain('shell:updater/install');
  });

  it('folds the feed\'s notes under "What\'s new in <version>", as plain text', async () => {
    const api = new FakeApi().on('auth_state', () => report({ signedIn: PILOT })).on('get_manifest', () => manifest());
    const page = await mount(api);
    await step(() => page['set']({ lateUpdate: '1.2.0', lateUpdateNotes: 'Faster start.\n<img src=x onerror="window.__pwned=1">' }));
    const notes = root.querySelector<HTMLDetailsElement>('section[aria-label="Launcher update"] details')!;
    expect(notes.open).toBe(false);
    expect(notes.querySelector('summary')?.textContent).toBe("What's new in 1.2.0");
    const text = notes.querySelector('.notes-text')!;
    expect(text.textContent).toBe('Faster start.\n<img src=x onerror="window.__pwned=1">');
    expect(text.children).toHaveLength(0);
    await step(() => page['set']({ lateUpdateNotes: '' }));
    expect(root.querySelector('section[aria-label="Launcher update"] details')).toBeNull();
  });
});

describe('the close question', () => {
  it('shows while an installation runs, with "Keep installing" focused; its answers reach the launcher', async () => {
    const install = deferred<unknown>();
    const api = new FakeApi()
      .on('auth_state', () => report({ signedIn: PILOT }))
      .on('get_manifest', () => manifest())
      .on('install_update', () => install.promise);
    await mount(api);
    await step(() => button('Install Veltaris · 1.5 GB · needs 3.0 GB free').click());
    await step(() => api.emit('close-requested', {}));
    const question = root.querySelector('[role="alertdialog"]')!;
    expect(question.textContent).toBe('An installation is running. Pause it and quit?Pause and quitKeep installing');
    expect(document.activeElement).toBe(button('Keep installing'));
    await step(() => button('Keep installing').click());
    expect(root.querySelector('[role="alertdialog"]')).toBeNull();
    await step(() => api.emit('close-requested', {}));
    await step(() => button('Pause and quit').click());
    expect(last(api.calls)).toEqual({ cmd: 'shell:quit', args: { pause: true } });
    expect(root.querySelector('[role="alertdialog"]')).toBeNull();
  });
});

describe('focus', () => {
  it('moves to the first control of each screen and form mode', async () => {
    const api = new FakeApi()
      .on('auth_state', () => report({ accounts: [{ email: PILOT, ready: false }] }))
      .on('get_manifest', () => manifest());
    await mount(api);
    expect(document.activeElement).toBe(root.querySelector('.pick'));
    await step(() => button('＋ Add another account').click());
    expect(document.activeElement).toBe(root.querySelector('input[type="email"]'));
    (document.activeElement as HTMLElement).blur();
    await step(() => button('Forgot password?').click());
    expect(document.activeElement).toBe(root.querySelector('input[type="email"]'));
  });
});

describe('flying offline', () => {
  function installedApi(session: () => unknown, launch: () => unknown = () => null) {
    return new FakeApi()
      .on('auth_state', () => report({ signedIn: PILOT, next: { installed_version: '1.1.0', game_installed: true } }))
      .on('get_manifest', () => manifest('1.1.0'))
      .on('check_session', session)
      .on('launch_game', launch);
  }
  const offlineLine = () => root.querySelector('.line-offline')?.textContent ?? null;

  it('says so at start-up when the sign-in service cannot be reached', async () => {
    await mount(installedApi(() => 'offline'));
    expect(offlineLine()).toBe('Offline: flying with your saved sign-in.');
    expect(root.querySelector('[aria-live="polite"]')?.textContent).toBe('Offline: flying with your saved sign-in.');
    expect(button('Play Veltaris').disabled).toBe(false);
  });

  it('says nothing before Play when the service answers or refuses', async () => {
    await mount(installedApi(() => 'online'));
    expect(offlineLine()).toBeNull();
    act(() => render(null, root));
    await mount(
      installedApi(() => {
        throw 'The session for maya@example.com expired. Please sign in again.';
      }),
    );
    expect(offlineLine()).toBeNull();
    expect(alertLine()).toBeNull();
  });

  it('says so when a launch flew offline, and no more once one flew online', async () => {
    let reply: unknown = 'offline';
    const api = installedApi(
      () => 'online',
      () => reply,
    );
    await mount(api);
    await step(() => button('Play Veltaris').click());
    await step(() => api.emit('game-state', { simulator: 'next', running: true }));
    expect(offlineLine()).toBe('Offline: flying with your saved sign-in.');
    await step(() => api.emit('game-state', { simulator: 'next', running: false }));
    reply = null;
    await step(() => button('Play Veltaris').click());
    expect(offlineLine()).toBeNull();
  });

  it('a refused session keeps the game shut and asks for the password with its sentence', async () => {
    const api = installedApi(
      () => 'online',
      () => {
        throw 'The session for maya@example.com expired. Please sign in again.';
      },
    );
    await mount(api);
    await step(() => button('Play Veltaris').click());
    const dialog = root.querySelector<HTMLElement>('[role="dialog"]');
    expect(dialog?.textContent).toContain('The session for maya@example.com expired. Please sign in again.');
    expect(document.activeElement?.getAttribute('aria-label')).toBe('Password');
    expect(offlineLine()).toBeNull();
    expect(button('Play Veltaris').disabled).toBe(false);
  });
});

describe('sign-in outages and the form\'s own checks', () => {
  const DECODING =
    "error decoding response body: parse error at line 1, column 1: syntax error while parsing value - invalid literal; last read: '<'";

  it('an outage gets a headline, the sentence folded under Details, and Retry', async () => {
    let fail = true;
    const api = new FakeApi()
      .on('auth_state', () => (fail ? report() : report({ signedIn: PILOT })))
      .on('get_manifest', () => manifest())
      .on('sign_in', () => {
        if (fail) throw DECODING;
        fail = false;
        return PILOT;
      });
    await mount(api);
    await step(() => fillForm());
    await step(() => button('Sign in').click());
    const alert = alertLine()!;
    expect(alert.querySelector('.failure-headline')?.textContent).toBe(
      'The Veltaris sign-in service is not answering properly. Try again in a few minutes.',
    );
    const details = alert.querySelector('details')!;
    expect(details.open).toBe(false);
    expect(details.querySelector('summary')?.textContent).toBe('Details');
    expect(details.querySelector('.failure-detail')?.textContent).toBe(DECODING);
    fail = false;
    await step(() => button('Retry').click());
    expect(api.commands().filter((c) => c === 'sign_in')).toHaveLength(2);
    expect(root.querySelector('.home')).not.toBeNull();
  });

  it.each([
    ['', '', ['Enter your email address.', 'Enter your password.']],
    ['maya', 'pw', ['Enter an email address such as pilot@example.com.']],
    [PILOT, '', ['Enter your password.']],
  ])('"%s" / "%s": said beside the field, no request', async (email, password, problems) => {
    const api = new FakeApi().on('auth_state', () => report()).on('sign_in', () => PILOT);
    await mount(api);
    await step(() => fillForm(email, password));
    await step(() => button('Sign in').click());
    expect(api.commands()).not.toContain('sign_in');
    expect([...root.querySelectorAll('.field-error')].map((e) => e.textContent)).toEqual(problems);
    const emailInput = root.querySelector<HTMLInputElement>('#email')!;
    expect(emailInput.getAttribute('aria-invalid')).toBe(problems[0].includes('email') ? 'true' : null);
    // Typing in the field clears its own problem.
    await step(() => type(emailInput, PILOT));
    expect([...root.querySelectorAll('.field-error')].some((e) => e.textContent?.includes('email'))).toBe(false);
  });
});

describe('account menu and roster', () => {
  function twoPilots() {
    let active = PILOT;
    return new FakeApi()
      .on('auth_state', () =>
        report({ signedIn: active, accounts: [{ email: PILOT }, { email: OTHER, ready: false }], next: { game_installed: true, installed_version: '1.1.0' } }),
      )
      .on('get_manifest', () => manifest('1.1.0'))
      .on('check_session', () => 'online')
      .on('remove_account', () => null)
      .on('switch_account', (a) => {
        if (a.password === null) throw 'password_required';
        active = String(a.email);
        return active;
      });
  }

  it('a pilot who needs a password opens the password prompt; Cancel returns home', async () => {
    const api = twoPilots();
    await mount(api);
    await step(() => root.querySelector<HTMLButtonElement>('.account-button')!.click());
    await step(() => (root.querySelectorAll('.menu-pick')[1] as HTMLButtonElement).click());
    const input = root.querySelector<HTMLInputElement>('.prompt input[type="password"]');
    expect(input).not.toBeNull();
    expect(document.activeElement).toBe(input);
    expect(root.querySelector('.prompt')?.textContent).toContain(OTHER);
    await step(() => button('Cancel').click());
    expect(root.querySelector('.home')).not.toBeNull();

    await step(() => root.querySelector<HTMLButtonElement>('.account-button')!.click());
    await step(() => (root.querySelectorAll('.menu-pick')[1] as HTMLButtonElement).click());
    await step(() => type(root.querySelector<HTMLInputElement>('.prompt input')!, 'secret'));
    await step(() => button('Sign in').click());
    expect(last(api.calls)?.cmd).not.toBe('switch_account'); // refreshed and loaded after it
    expect(root.querySelector('.account-button')?.textContent).toBe(`${OTHER}▾`);
  });

  it.each(['roster', 'menu'])('forgetting a pilot asks first (%s)', async (where) => {
    const api = twoPilots();
    if (where === 'roster') api.on('auth_state', () => report({ accounts: [{ email: PILOT }, { email: OTHER, ready: false }] }));
    await mount(api);
    if (where === 'menu') await step(() => root.querySelector<HTMLButtonElement>('.account-button')!.click());
    await step(() => root.querySelector<HTMLButtonElement>(`button[aria-label="Forget ${OTHER}"]`)!.click());
    expect(api.commands()).not.toContain('remove_account');
    const question = root.querySelector('.forget-question')!;
    expect(question.textContent).toContain(`Forget ${OTHER} on this computer?`);
    expect(document.activeElement?.textContent).toBe('Keep');
    await step(() => button('Keep').click());
    expect(root.querySelector('.forget-question')).toBeNull();
    expect(api.commands()).not.toContain('remove_account');

    await step(() => root.querySelector<HTMLButtonElement>(`button[aria-label="Forget ${OTHER}"]`)!.click());
    await step(() => button('Forget').click());
    expect(api.calls.find((c) => c.cmd === 'remove_account')?.args).toEqual({ email: OTHER });
  });
});

describe('messages belong to their screen and kind', () => {
  it('a reset-link notice stays on the form, not on home after sign-in', async () => {
    let signedIn = false;
    const api = new FakeApi()
      .on('auth_state', () => report({ signedIn: signedIn ? PILOT : null }))
      .on('get_manifest', () => manifest())
      .on('reset_password', () => null)
      .on('sign_in', () => {
        signedIn = true;
        return PILOT;
      });
    await mount(api);
    await step(() => button('Forgot password?').click());
    await step(() => fillForm());
    await step(() => button('Send reset link').click());
    expect(root.querySelector('.line-info')?.textContent).toBe('If that email has an account, a reset link is on its way.');
    await step(() => fillForm());
    await step(() => button('Sign in').click());
    expect(root.querySelector('.home')).not.toBeNull();
    expect(root.querySelector('.line-info')).toBeNull();
  });

  it('a new failure replaces an older notice: never red under green', async () => {
    const api = new FakeApi()
      .on('auth_state', () => report())
      .on('reset_password', () => null)
      .on('sign_in', () => {
        throw 'Invalid login credentials';
      });
    await mount(api);
    await step(() => button('Forgot password?').click());
    await step(() => fillForm());
    await step(() => button('Send reset link').click());
    await step(() => fillForm());
    await step(() => button('Sign in').click());
    expect(alertLine()?.textContent).toBe('Invalid login credentials');
    expect(root.querySelector('.line-info')).toBeNull();
  });

  it('a launcher update failure is a failure, gone once the pilot moves on', async () => {
    let signedIn = false;
    const api = new FakeApi()
      .on('auth_state', () => report({ signedIn: signedIn ? PILOT : null }))
      .on('get_manifest', () => manifest())
      .on('sign_in', () => {
        signedIn = true;
        return PILOT;
      });
    api.updaterCheckReply = () => ({ version: '1.2.0' });
    api.updaterInstall = () => Promise.reject('signature verification failed');
    await mount(api);
    const failure = root.querySelector('.update-failure [role="alert"]');
    expect(failure?.textContent).toContain('(signature verification failed)');
    expect(root.querySelector('.line-info')).toBeNull();
    await step(() => fillForm());
    await step(() => button('Sign in').click());
    expect(root.querySelector('.home')).not.toBeNull();
    expect(root.querySelector('.update-failure')).toBeNull();
  });
});

describe('announcements', () => {
  const live = () => root.querySelector('[aria-live="polite"].sr-only')?.textContent ?? '';

  it('say the start, each quarter once, the end; the bar has a text value', async () => {
    const install = deferred<unknown>();
    const api = new FakeApi()
      .on('auth_state', () => report({ signedIn: PILOT }))
      .on('get_manifest', () => manifest())
      .on('install_update', () => install.promise);
    await mount(api);
    const heard: string[] = [];
    const observer = new MutationObserver(() => {
      const t = live();
      if (t !== '' && heard[heard.length - 1] !== t) heard.push(t);
    });
    observer.observe(root, { subtree: true, childList: true, characterData: true });
    await step(() => button('Install Veltaris · 1.5 GB · needs 3.0 GB free').click());
    for (const done of [10, 26, 30, 51, 76, 99]) {
      await step(() => api.emit('install-progress', { simulator: 'next', phase: 'download', downloaded: done, total: 100 }));
    }
    expect(root.querySelector('[role="progressbar"]')?.getAttribute('aria-valuetext')).toBe('99%');
    await step(() => install.resolve(null));
    observer.disconnect();
    expect(heard).toEqual(['Installing Veltaris…', 'Downloading 25%', 'Downloading 50%', 'Downloading 75%', 'Veltaris is installed.']);
  });
});

describe('the cut install path', () => {
  // The drawn parts of a cut path are hidden from assistive technology, which reads the
  // path once, whole; the drawn parts join to the path with nothing between them.
  it.each([
    ['/home/pilot/.local/share/com.veltaris.launcher/simulators/next', '/simulators/next'],
    ['/Volumes/Game Disk/Veltaris Next/', '/Game Disk/Veltaris Next/'],
    ['/next', '/next'],
  ])('%s', async (path, tail) => {
    await mount(new FakeApi().on('auth_state', () => report({ signedIn: PILOT, next: { install_path: path } })).on('get_manifest', () => manifest()));
    const drawn = root.querySelector<HTMLElement>('.location-path')!;
    expect(drawn.title).toBe(path);
    expect(drawn.getAttribute('aria-hidden')).toBe('true');
    expect(drawn.textContent).toBe(path);
    const location = drawn.closest<HTMLElement>('.location')!;
    const read = [...location.querySelectorAll<HTMLElement>('span')].filter((e) => !e.closest('[aria-hidden="true"]') && e.textContent?.includes('/'));
    expect(read.map((e) => e.textContent)).toEqual([path]);
    // The last two folders are drawn after the head; the very last one is a box of its own
    // that never gives way.
    const mid = drawn.querySelector('.location-path-mid')?.textContent ?? '';
    const last = drawn.querySelector('.location-path-tail')?.textContent ?? '';
    expect(mid + last).toBe(tail);
    expect(path.replace(/\/$/, '').endsWith(last.replace(/\/$/, ''))).toBe(true);
    expect(last.replace(/\/$/, '').split('/').filter((x) => x)).toHaveLength(1);
    const head = drawn.querySelector<HTMLElement>('.location-path-head');
    // The start of the path gives way, leaving the tail its width in the monospace face.
    if (head) expect(drawn.style.getPropertyValue('--tail')).toBe(`${tail.length}ch`);
    else expect(tail).toBe(path);
  });
});

describe('the room on the install button', () => {
  it('is read again from the launcher after an attempt that did not finish', async () => {
    // The first attempt broke off and left part of the package: the launcher's figure drops.
    let room = 3_221_225_472;
    const api = new FakeApi()
      .on('auth_state', () => report({ signedIn: PILOT }))
      .on('get_manifest', () => ({ ...manifest(), room_needed: room }))
      .on('install_update', () => {
        room = 2_684_354_560;
        throw 'download interrupted: connection reset';
      });
    await mount(api);
    await step(() => button('Install Veltaris · 1.5 GB · needs 3.0 GB free').click());
    expect(hasButton('Install Veltaris · 1.5 GB · needs 2.5 GB free')).toBe(true);
    expect(alertLine()?.textContent).toContain('download interrupted: connection reset');
    expect(root.textContent).not.toContain('Checking release…');
  });
});
