// The home screen tells what is on disk and on offer after every action, and its dialogs
// behave as dialogs: on the real native side (veltaris-bridge and the demo services), in
// Debian's Chromium. A release published while the screen shows another, an uninstall
// followed by a new install, an installation finished by a second launcher process on the
// same home, a saved session that expired, a download paused across a new release, the
// keyboard walk through Settings, the uninstall and forget questions and the password
// prompt, the launcher update check's failure, long paths and e-mails.

import { mkdir, readFile, rm, stat } from 'node:fs/promises';
import { join } from 'node:path';
import type { Locator, Page } from '@playwright/test';
import {
  test,
  expect,
  EDGE_SIZES,
  expectAccessible,
  gameMenuItem,
  infoLine,
  primaryButton,
  readSettings,
  shoot,
  signIn,
  signInAsPilot,
  playWithARefusedSession,
} from './fixtures';
import { Proc, buildFile } from './processes';

test.use({ viewport: { width: 820, height: 560 }, reducedMotion: 'reduce' });

const UNINSTALLED = 'Veltaris was uninstalled. Your pilot data stays on this computer.';
const INSTALL_WITH_ROOM = /^Install Veltaris · (\d+\u00a0MB|under\u00a01\u00a0MB) · needs ([1-9]\d*)\u00a0MB free$/;
const AUTH_KEY = 'sb_publishable_e2e_0123456789abcdef0123';

function panel(page: Page) {
  return page.getByRole('region', { name: 'Simulator' });
}

function version(page: Page, name: 'Installed' | 'Latest release') {
  return panel(page).locator('.version').filter({ has: page.locator('dt', { hasText: new RegExp(`^${name}$`) }) }).locator('dd');
}

async function exists(path: string): Promise<boolean> {
  return (await stat(path).catch(() => null)) !== null;
}

async function installAndWait(page: Page) {
  await primaryButton(page).click();
  await expect(primaryButton(page)).toHaveText('Play Veltaris', { timeout: 30_000 });
}

/** The dialog lies whole inside the window and nothing (the top bar) covers its title. */
async function expectInView(page: Page, dialog: Locator, title: Locator) {
  await expect(dialog).toBeInViewport({ ratio: 1 });
  const box = (await title.boundingBox())!;
  const hit = await page.evaluate(
    ([x, y]) => {
      const el = document.elementFromPoint(x!, y!);
      return el?.closest('[aria-modal="true"]') !== null && el !== null;
    },
    [box.x + 4, box.y + box.height / 2],
  );
  expect(hit, 'the dialog title is the topmost thing where it is drawn').toBe(true);
}

/** Tab and Shift+Tab walk round the dialog's own controls and never leave it. */
async function expectFocusKeptInside(page: Page, dialog: Locator) {
  const inside = () => dialog.evaluate((d) => d.contains(document.activeElement));
  for (let i = 0; i < 8; i++) {
    await page.keyboard.press('Tab');
    expect(await inside(), `Tab ${i + 1} stays inside`).toBe(true);
  }
  for (let i = 0; i < 8; i++) {
    await page.keyboard.press('Shift+Tab');
    expect(await inside(), `Shift+Tab ${i + 1} stays inside`).toBe(true);
  }
}

test.describe('the screen after an action', () => {
  test('an install while a newer release was published ends on that release; an uninstall on the room a new install needs', async ({ page, stack }, testInfo) => {
    await signInAsPilot(page, stack);
    await expect(version(page, 'Latest release')).toHaveText('2.4.0');
    // The update server now offers 2.5.0; the screen still shows 2.4.0 when Install is pressed.
    await stack.devstack.control('/release', { version: '2.5.0' });
    await installAndWait(page);
    await expect(version(page, 'Installed')).toHaveText('2.5.0');
    await expect(version(page, 'Latest release')).toHaveText('2.5.0');
    await expect(primaryButton(page)).toBeEnabled();

    // Uninstall: the install button names the room the next install needs now, not the
    // figure from when the game and its package were on disk.
    await (await gameMenuItem(page, 'Uninstall…')).click();
    await page.getByRole('alertdialog', { name: 'Uninstall Veltaris?' }).getByRole('button', { name: 'Uninstall', exact: true }).click();
    await expect(infoLine(page)).toHaveText(UNINSTALLED);
    await expect(primaryButton(page)).toHaveText(INSTALL_WITH_ROOM);
    await expect(version(page, 'Installed')).toHaveText('Not installed');

    // The next action's start takes the old sentence away; it does not come back after it.
    await primaryButton(page).click();
    await expect(infoLine(page)).toHaveCount(0);
    await expect(primaryButton(page)).toHaveText('Play Veltaris', { timeout: 30_000 });
    await expect(infoLine(page)).toHaveCount(0);
    await shoot(page, testInfo, 'home-after-reinstall');
  });

  test('an installation finished by another launcher process on the same home reaches the screen by itself', async ({ page, stack }) => {
    await signInAsPilot(page, stack);
    await expect(primaryButton(page)).toHaveText(INSTALL_WITH_ROOM);

    // A second launcher process on the same home and settings.
    const env: NodeJS.ProcessEnv = {
      ...process.env,
      HOME: stack.home,
      XDG_CONFIG_HOME: join(stack.home, '.config'),
      XDG_DATA_HOME: join(stack.home, '.local', 'share'),
      XDG_CACHE_HOME: join(stack.home, '.cache'),
      GSETTINGS_BACKEND: 'memory',
      VELTARIS_SAMPLE_GAME_HEADLESS: '1',
    };
    const other = Proc.start(
      'second veltaris-bridge',
      buildFile('tools/bridge/veltaris-bridge'),
      ['--port', '0', '--auth-url', stack.devstack.authUrl, '--auth-key', AUTH_KEY, '--update-url', stack.devstack.updateUrl, '--site-url', 'http://127.0.0.1:9'],
      env,
    );
    try {
      const m = await other.waitForLine(/^BRIDGE (http:\/\/127\.0\.0\.1:\d+) ([0-9a-f]{32,})$/);
      const invoke = async (cmd: string, args: Record<string, unknown> = {}) => {
        const res = await fetch(`${m[1]}/invoke`, {
          method: 'POST',
          headers: { 'X-Bridge-Token': m[2]!, 'Content-Type': 'application/json' },
          body: JSON.stringify({ cmd, args }),
        });
        return (await res.json()) as { ok?: unknown; error?: string };
      };
      expect(await invoke('install_update', { simulator: 'next' })).toEqual({ ok: '2.4.0' });
    } finally {
      await other.stop();
    }
    // No click, no reload: the page hears of it and reads everything again.
    await expect(version(page, 'Installed')).toHaveText('2.4.0', { timeout: 15_000 });
    await expect(primaryButton(page)).toHaveText('Play Veltaris');
    await expect(primaryButton(page)).toBeEnabled();
  });
});

test.describe('a session that needs its password', () => {
  test('Play asks for the password on the home screen, then the game starts; the menu asks too', async ({ page, stack }, testInfo) => {
    await signInAsPilot(page, stack);
    await installAndWait(page);
    // The launcher starts again and the service no longer takes the saved sign-in.
    await playWithARefusedSession(page, stack);

    const prompt = page.getByRole('dialog', { name: 'Sign in again' });
    await expect(prompt).toContainText(`The session for ${stack.devstack.pilot.email} expired. Please sign in again.`);
    const password = prompt.getByPlaceholder('Password');
    await expect(password).toBeFocused();
    await expectInView(page, prompt, prompt.getByRole('heading', { name: 'Sign in again' }));
    await expectFocusKeptInside(page, prompt);
    await expectAccessible(page, 'the home screen password prompt', EDGE_SIZES);
    await shoot(page, testInfo, 'home-password-prompt');
    // Escape closes it and gives the focus back to Play.
    await page.keyboard.press('Escape');
    await expect(prompt).toHaveCount(0);
    await expect(primaryButton(page)).toBeFocused();
    expect(await exists(join(stack.dataDir, 'simulators', 'next', 'userdata', 'last-launch.txt'))).toBe(false);

    // Picking the active pilot in the account menu asks for the password as well.
    await page.locator('button.account-button').click();
    await page.locator('.menu-pick', { hasText: stack.devstack.pilot.email }).click();
    await expect(prompt).toBeVisible();
    await expect(password).toBeFocused();
    await page.keyboard.press('Escape');
    await expect(prompt).toHaveCount(0);

    // Play again, the password, and the pilot goes on with what they asked for.
    await primaryButton(page).click();
    await password.fill('not the password');
    await page.keyboard.press('Enter');
    await expect(prompt.getByRole('alert')).toBeVisible();
    await expect(prompt).toBeVisible();
    await password.fill(stack.devstack.pilot.password);
    await page.keyboard.press('Enter');
    await expect(prompt).toHaveCount(0);
    await expect.poll(() => exists(join(stack.dataDir, 'simulators', 'next', 'userdata', 'last-launch.txt')), { timeout: 15_000 }).toBe(true);
  });
});

test.describe('dialogs and the keyboard', () => {
  test('Settings: in view at the smallest window, focus kept inside, the field refused beside itself, nothing saved before Save, Escape', async ({ page, stack }, testInfo) => {
    await signInAsPilot(page, stack);
    const account = page.locator('button.account-button');
    await account.click();
    await page.getByRole('button', { name: 'Settings…' }).click();
    const settings = page.getByRole('dialog', { name: 'Settings' });
    await expect(settings).toBeVisible();
    const limit = settings.getByLabel('Limit download speed (MB/s, empty for off)');
    await expect(limit).toBeFocused();
    for (const size of [{ width: 820, height: 560 }, { width: 920, height: 640 }, { width: 1600, height: 1000 }]) {
      await page.setViewportSize(size);
      await expectInView(page, settings, settings.getByRole('heading', { name: 'Settings' }));
      await expect(limit).toBeInViewport({ ratio: 1 });
    }
    await page.setViewportSize({ width: 820, height: 560 });
    await expectFocusKeptInside(page, settings);
    await expectAccessible(page, 'the Settings dialog', EDGE_SIZES);
    await shoot(page, testInfo, 'home-settings-dialog');

    // "Keep the last download" waits for Save like the other fields.
    const keepBefore = (await readSettings(stack)).keep_download;
    await settings.getByRole('checkbox', { name: /Keep the last download/ }).click();
    expect((await readSettings(stack)).keep_download).toBe(keepBefore);

    // A refused limit: said beside its field, announced, the field keeps the focus.
    await limit.fill('abc');
    await settings.getByRole('button', { name: 'Save' }).click();
    const refusal = settings.locator('#settings-limit-error');
    await expect(refusal).toHaveAttribute('role', 'alert');
    await expect(refusal).not.toBeEmpty();
    await expect(limit).toBeFocused();
    await expect(limit).toHaveAttribute('aria-invalid', 'true');
    await expect(limit).toHaveAttribute('aria-describedby', /settings-limit-error/);
    const [fieldBox, refusalBox] = [(await limit.boundingBox())!, (await refusal.boundingBox())!];
    expect(refusalBox.y - (fieldBox.y + fieldBox.height)).toBeLessThan(24);
    await expect(refusal).toBeInViewport({ ratio: 1 });
    await expect(page.locator('.home .actions [role="alert"]')).toHaveCount(0);
    await expectAccessible(page, 'the Settings dialog with a refused field', EDGE_SIZES);
    expect((await readSettings(stack)).keep_download).toBe(keepBefore);

    // Escape closes, and the focus goes back to the account button the menu came from.
    await page.keyboard.press('Escape');
    await expect(settings).toHaveCount(0);
    await expect(account).toBeFocused();
    expect((await readSettings(stack)).keep_download).toBe(keepBefore);
  });

  test('the uninstall question and the forget question: Escape closes, focus returns, the menu keeps Tab inside or folds', async ({ page, stack }, testInfo) => {
    await signInAsPilot(page, stack);
    await installAndWait(page);

    // The uninstall question, from the keyboard.
    const manage = panel(page).getByRole('button', { name: 'Manage' });
    await (await gameMenuItem(page, 'Uninstall…')).press('Enter');
    const question = page.getByRole('alertdialog', { name: 'Uninstall Veltaris?' });
    await expect(question.getByRole('button', { name: 'Keep the game' })).toBeFocused();
    await expectInView(page, question, question.getByRole('heading', { name: 'Uninstall Veltaris?' }));
    await expectFocusKeptInside(page, question);
    await shoot(page, testInfo, 'home-uninstall-dialog');
    await page.keyboard.press('Escape');
    await expect(question).toHaveCount(0);
    await expect(manage).toBeFocused();
    await expect(primaryButton(page)).toHaveText('Play Veltaris');

    // A second pilot, so that the menu has one to forget.
    const second = { email: 'second.pilot@veltaris.example', password: 'second-pilot-pass' };
    await stack.devstack.control('/user', second);
    const account = page.locator('button.account-button');
    await account.click();
    await page.getByRole('button', { name: '＋ Add account' }).click();
    await signIn(page, second.email, second.password);
    await expect(account).toHaveText(new RegExp(`^${second.email}`));

    // Escape right after the click that opens the menu folds it.
    await account.click();
    await page.keyboard.press('Escape');
    await expect(page.getByRole('group', { name: 'Pilots' })).toHaveCount(0);
    await expect(account).toBeFocused();

    await account.click();
    const forget = page.getByRole('button', { name: `Forget ${stack.devstack.pilot.email}` });
    await forget.click();
    const forgetQuestion = page.getByRole('alertdialog', { name: `Forget ${stack.devstack.pilot.email}?` });
    await expect(forgetQuestion.getByRole('button', { name: 'Keep' })).toBeFocused();
    await expectInView(page, forgetQuestion, forgetQuestion.locator('.dialog-title'));
    await expectFocusKeptInside(page, forgetQuestion);
    await expectAccessible(page, 'the forget question', EDGE_SIZES);
    await page.keyboard.press('Escape');
    await expect(forgetQuestion).toHaveCount(0);
    await expect(forget).toBeFocused();
    // Asked again and left open, the menu folded: reopened, it asks nothing.
    await forget.click();
    await expect(forgetQuestion).toBeVisible();
    await forgetQuestion.getByRole('button', { name: 'Keep' }).click();
    await account.click();
    await expect(page.getByRole('group', { name: 'Pilots' })).toHaveCount(0);
    await account.click();
    await expect(page.getByRole('group', { name: 'Pilots' })).toBeVisible();
    await expect(forgetQuestion).toHaveCount(0);

    // Tab past the menu's last control folds it: nothing hidden under it takes the next key.
    const menuButtons = page.getByRole('group', { name: 'Pilots' }).getByRole('button');
    await menuButtons.last().focus();
    await page.keyboard.press('Tab');
    await expect(page.getByRole('group', { name: 'Pilots' })).toHaveCount(0);
    await expect(page.getByRole('dialog')).toHaveCount(0);
  });

  test.describe('with a download that waits', () => {
    test.use({ packagePadding: 10_000_000 });

    test('Enter on Install puts the focus on Pause; a release changed while paused makes the main action say it starts over', async ({ page, stack }, testInfo) => {
      await stack.devstack.control('/package-fault', { stall_after: 4_000_000 });
      await signInAsPilot(page, stack);
      await primaryButton(page).focus();
      await page.keyboard.press('Enter');
      const pause = panel(page).getByRole('button', { name: 'Pause installation' });
      await expect(pause).toBeFocused();
      await expect(panel(page).locator('.bar-label')).toHaveText(/^Downloading \d+% · 4 MB \/ \d+ MB$/);
      await page.keyboard.press('Enter');
      await expect(infoLine(page)).toHaveText('Download paused. Resume continues where it stopped.');
      await expect(panel(page).locator('.paused .bar-label')).toHaveText(/^Paused · \d+% of \d+ MB$/);
      await expect(primaryButton(page)).toHaveText(/^Resume · /);

      // A new release while paused: its package is another; the kept bytes cannot be used.
      await stack.devstack.control('/release', { version: '2.5.0' });
      await page.reload();
      await expect(version(page, 'Latest release')).toHaveText('2.5.0');
      await expect(primaryButton(page)).toHaveText(/^Start over · \d+\u00a0MB$/);
      await expect(panel(page).locator('.paused-stale')).toHaveText('A new release (2.5.0) came out while the download was paused, so it starts over.');
      await expectAccessible(page, 'a paused download of an older release', EDGE_SIZES);
      await shoot(page, testInfo, 'home-paused-start-over');
    });

    test('a paused download and another release of the very same size: the main action says it starts over', async ({ page, stack }) => {
      await stack.devstack.control('/package-fault', { stall_after: 4_000_000 });
      await signInAsPilot(page, stack);
      const manifestUrl = `${stack.devstack.updateUrl}/launcher/manifest?platform=macos&simulator=next`;
      const offered = (await (await fetch(manifestUrl)).json()) as { version: string; sizeBytes: number; sha256: string };
      await primaryButton(page).click();
      const pause = panel(page).getByRole('button', { name: 'Pause installation' });
      await expect(panel(page).locator('.bar-label')).toHaveText(/^Downloading \d+% · 4 MB \/ \d+ MB$/);
      await pause.click();
      await expect(primaryButton(page)).toHaveText(/^Resume · /);
      // The same release read again: its kept bytes are taken up.
      await page.reload();
      await expect(version(page, 'Latest release')).toHaveText(offered.version);
      await expect(primaryButton(page)).toHaveText(/^Resume · /);
      await expect(panel(page).locator('.paused-stale')).toHaveCount(0);

      // A new release whose package has exactly the old one's size but other bytes.
      const flipped = offered.sha256.replace(/^./, (c) => (c === '0' ? '1' : '0'));
      await stack.devstack.control('/manifest', { body: JSON.stringify({ ...offered, version: '2.4.1', sha256: flipped }) });
      await page.reload();
      await expect(version(page, 'Latest release')).toHaveText('2.4.1');
      await expect(primaryButton(page)).toHaveText(/^Start over · \d+\u00a0MB$/);
      await expect(panel(page).locator('.paused-stale')).toHaveText('A new release (2.4.1) came out while the download was paused, so it starts over.');
      await expect(panel(page).locator('.paused .bar-label')).toHaveText(/^Paused · \d+% of \d+ MB$/);
    });

    test('rates and the limit in the MB of the Settings field', async ({ page, stack }) => {
      await signInAsPilot(page, stack);
      await page.locator('button.account-button').click();
      await page.getByRole('button', { name: 'Settings…' }).click();
      const settings = page.getByRole('dialog', { name: 'Settings' });
      await settings.getByLabel('Limit download speed (MB/s, empty for off)').fill('0.5');
      await settings.getByRole('button', { name: 'Save' }).click();
      await expect(settings).toHaveCount(0);
      await primaryButton(page).click();
      await expect(panel(page).locator('.bar-rate')).toHaveText(/^0\.[4-6] MB\/s · limited · /, { timeout: 20_000 });
      await panel(page).getByRole('button', { name: 'Pause installation' }).click();
      await expect(primaryButton(page)).toHaveText(/^Resume · /);
    });
  });
});

test.describe('plain words', () => {
  test('the launcher update check out of reach: a plain headline, the technical sentence under Details', async ({ page, stack }) => {
    await stack.restartBridge(['--update-url', 'http://127.0.0.1:9']);
    await signInAsPilot(page, stack);
    await page.locator('button.account-button').click();
    await page.getByRole('button', { name: 'Check for launcher updates' }).click();
    const menu = page.getByRole('group', { name: 'Pilots' });
    await expect(menu.getByText('Couldn’t check for launcher updates.')).toBeVisible();
    await expect(menu.getByText("Can't reach the Veltaris servers. Check your internet connection.")).toBeVisible();
    const detail = menu.locator('.menu-check-detail');
    await expect(detail).toBeHidden();
    await menu.getByText('Details').click();
    await expect(detail).toBeVisible();
    await expect(detail).not.toBeEmpty();
    await expectAccessible(page, 'the launcher update check that could not reach its server', EDGE_SIZES);
  });

  test('Repair says it takes the files from the kept download', async ({ page, stack }) => {
    await signInAsPilot(page, stack);
    await installAndWait(page);
    const root = join(stack.dataDir, 'simulators', 'next');
    const record = JSON.parse(await readFile(join(root, 'game', '.veltaris-files.json'), 'utf8')) as { files: { path: string; size: number }[] };
    // An asset goes missing (not the game's executable: the game would no longer count as installed).
    const [lost] = record.files.filter((f) => !f.path.includes('/MacOS/')).sort((a, b) => b.size - a.size);
    await rm(join(root, lost!.path));
    await (await gameMenuItem(page, 'Verify files')).click();
    const notice = panel(page).getByRole('region', { name: 'File check' });
    await expect(notice).toContainText('Repair takes them from the kept download of this release: nothing to download.');
    await notice.getByRole('button', { name: 'Repair' }).click();
    await expect(infoLine(page)).toHaveText('Repair finished. Veltaris was installed again.', { timeout: 30_000 });
    // The next action's start takes it away.
    await (await gameMenuItem(page, 'Uninstall…')).click();
    await expect(infoLine(page)).toHaveCount(0);
  });

  test('a long install path keeps its last folder; a long e-mail breaks at "@" and "." first; Play keeps its white label under the pointer', async ({ page, stack }) => {
    const long = join(stack.root, 'Spiele und Simulatoren Ordner Nummer 7 mit einem sehr langen Namen');
    await mkdir(long, { recursive: true });
    await stack.restartBridge(['--pick-folder', long]);
    const pilot = { email: 'a.pilot.with.a.long.name@veltaris-flight-school.example', password: 'long-pilot-pass' };
    await stack.devstack.control('/user', pilot);
    await stack.open(page);
    await signIn(page, pilot.email, pilot.password);
    await expect(panel(page)).toBeVisible();
    await panel(page).getByRole('button', { name: 'Change…' }).click();
    const path = panel(page).locator('.location-path');
    await expect(path).toHaveAttribute('title', new RegExp(`^${long.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}`));
    const full = (await path.getAttribute('title'))!;
    const lastFolder = full.replace(/\/$/, '').split('/').pop()!;
    for (const size of EDGE_SIZES) {
      await page.setViewportSize(size);
      const drawn = await path.evaluate((p) => {
        const last = p.querySelector<HTMLElement>('.location-path-tail')!;
        const box = last.getBoundingClientRect();
        const outer = p.getBoundingClientRect();
        return { text: last.textContent, whole: last.scrollWidth <= last.clientWidth, inside: box.right <= outer.right + 0.5 && box.left >= outer.left - 0.5 };
      });
      expect(drawn, `the last folder at ${size.width}x${size.height}`).toEqual({ text: `/${lastFolder}`, whole: true, inside: true });
    }
    await page.setViewportSize({ width: 820, height: 560 });

    // The menu shows the e-mail whole: every line but the last ends at an "@" or before a ".".
    await page.locator('button.account-button').click();
    const email = page.locator('.menu-email .email-text').first();
    const lines = await email.evaluate((el) => {
      const text = el.textContent ?? '';
      const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
      const tops: { ch: string; top: number }[] = [];
      for (let n = walker.nextNode(); n; n = walker.nextNode()) {
        for (let i = 0; i < n.textContent!.length; i++) {
          const r = document.createRange();
          r.setStart(n, i);
          r.setEnd(n, i + 1);
          tops.push({ ch: n.textContent![i]!, top: Math.round(r.getBoundingClientRect().top) });
        }
      }
      const out: string[] = [];
      let line = '';
      let top = tops[0]?.top;
      for (const t of tops) {
        if (t.top !== top) {
          out.push(line);
          line = '';
          top = t.top;
        }
        line += t.ch;
      }
      out.push(line);
      return { text, out };
    });
    expect(lines.out.join('')).toBe(pilot.email);
    for (const [i, line] of lines.out.entries()) {
      if (i === lines.out.length - 1) break;
      const next = lines.out[i + 1]!;
      expect(line.endsWith('@') || next.startsWith('.'), `"${line}" / "${next}"`).toBe(true);
    }
    await page.keyboard.press('Escape');

    // Under the pointer the primary button keeps its white label.
    await primaryButton(page).hover();
    await expect(primaryButton(page)).toHaveCSS('color', 'rgb(255, 255, 255)');
  });
});

