// The game's life after its first bytes, on the real native side: Pause and Resume across a
// restart of the launcher, Discard, Uninstall and Install again, Move, the download speed
// limit, launch options reaching the game, and the window's manners (the close question,
// a desktop notification, the launcher update's notes). Every new state is checked by
// axe-core at the window's minimum and at a large size, and photographed for the README:
//   VELTARIS_SCREENSHOTS_DIR=../docs/screenshots npm run e2e -- life-cycle
// (from ui/).

import { mkdir, mkdtemp, readFile, rm, stat, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import type { Page } from '@playwright/test';
import {
  test,
  expect,
  EDGE_SIZES,
  errorHeadline,
  errorLine,
  expectAccessible,
  openGameMenu,
  infoLine,
  primaryButton,
  readSettings,
  shoot,
  signInAsPilot,
  type Stack,
} from './fixtures';
import { LAUNCHER_VERSION, withRelease, type Release } from './launcher-release';

test.use({ viewport: { width: 920, height: 640 }, reducedMotion: 'reduce' });

const MIB = 1_048_576;
/** Where the stalled server stops sending. */
const STALL_AT = 4_000_000;
const RESUME = /^Resume · (\d+\u00a0MB|under\u00a01\u00a0MB) left$/;
const INSTALL = /^Install Veltaris · (\d+\u00a0MB|under\u00a01\u00a0MB) · needs \d+\u00a0MB free$/;

function panel(page: Page) {
  return page.getByRole('region', { name: 'Simulator' });
}

function payloadRoot(stack: Stack): string {
  return join(stack.dataDir, 'simulators', 'next');
}

async function packageSize(stack: Stack): Promise<number> {
  const res = await fetch(`${stack.devstack.updateUrl}/launcher/manifest?platform=macos&simulator=next`);
  return ((await res.json()) as { sizeBytes: number }).sizeBytes;
}

async function exists(path: string): Promise<boolean> {
  return (await stat(path).catch(() => null)) !== null;
}

/** The window's close button, pressed through veltaris-bridge: "closed" or "asked". */
async function pressClose(stack: Stack): Promise<unknown> {
  const res = await fetch(`${stack.bridge.url}/shell/close`, {
    method: 'POST',
    headers: { 'X-Bridge-Token': stack.bridge.token, 'Content-Type': 'application/json' },
    body: '{}',
  });
  return ((await res.json()) as { ok?: unknown }).ok;
}

/** "Paused · 32% of 10 MB" for `kept` of `size` bytes, as the page rounds. */
function pausedLabel(kept: number, size: number): string {
  const pct = Math.floor((kept / size) * 100 + 0.5);
  const sizeText = `${Math.floor(size / MIB + 0.5)} MB`;
  return `Paused · ${pct}% of ${sizeText}`;
}

async function installAndWait(page: Page) {
  await primaryButton(page).click();
  await expect(primaryButton(page)).toHaveText('Play Veltaris', { timeout: 30_000 });
}

async function openSettings(page: Page) {
  await page.locator('button.account-button').click();
  await page.getByRole('button', { name: 'Settings…' }).click();
  const settings = page.getByRole('dialog', { name: 'Settings' });
  await expect(settings).toBeVisible();
  return settings;
}

test.describe('pause and resume', () => {
  test.use({ packagePadding: 10_000_000 });

  test('Pause keeps the bytes; after a restart the same paused state; Resume asks only for the rest', async ({ page, stack }, testInfo) => {
    const size = await packageSize(stack);
    await stack.devstack.control('/package-fault', { stall_after: STALL_AT });
    await signInAsPilot(page, stack);
    await primaryButton(page).click();
    const pause = panel(page).getByRole('button', { name: 'Pause installation' });
    await expect(pause).toHaveText('Pause');
    await expect(panel(page).locator('.bar-label')).toHaveText(/^Downloading \d+% · 4 MB \/ \d+ MB$/);
    await pause.click();

    // The native side's sentence, and the bar standing where the download stopped.
    await expect(infoLine(page)).toHaveText('Download paused. Resume continues where it stopped.');
    await expect(errorLine(page)).toHaveCount(0);
    const paused = panel(page).locator('.paused');
    await expect(paused.locator('.bar-label')).toHaveText(pausedLabel(STALL_AT, size));
    await expect(paused.getByRole('progressbar')).toHaveAttribute('aria-valuenow', String(Math.round((STALL_AT / size) * 100)));
    await expect(primaryButton(page)).toHaveText(`Resume · ${Math.round((size - STALL_AT) / MIB)} MB left`);
    await expect(primaryButton(page)).toBeEnabled();
    await expect(panel(page).getByRole('button', { name: 'Discard' })).toBeEnabled();
    await expectAccessible(page, 'a paused download', EDGE_SIZES);
    await shoot(page, testInfo, 'home-paused');

    // The launcher closes and starts again: the state comes back from the bytes on disk.
    await stack.restartBridge();
    await stack.open(page);
    await expect(panel(page)).toBeVisible();
    await expect(panel(page).locator('.paused .bar-label')).toHaveText(pausedLabel(STALL_AT, size));
    await expect(primaryButton(page)).toHaveText(RESUME);
    await expect(infoLine(page)).toHaveCount(0);

    await stack.devstack.control('/package-fault', {});
    await stack.devstack.control('/release-stalls');
    await stack.devstack.control('/package-requests', { clear: true });
    await primaryButton(page).click();
    await expect(primaryButton(page)).toHaveText('Play Veltaris', { timeout: 30_000 });
    await expect(panel(page).locator('.paused')).toHaveCount(0);
    const sent = await stack.devstack.control('/package-requests');
    expect(sent.ranges).toEqual([`bytes=${STALL_AT}-`]);
    expect(sent.bytes_sent).toBe(size - STALL_AT);
  });

  test('a launcher killed mid-download starts again with the download paused where it was', async ({ page, stack }) => {
    const size = await packageSize(stack);
    await stack.devstack.control('/package-fault', { stall_after: STALL_AT });
    await signInAsPilot(page, stack);
    await primaryButton(page).click();
    await expect(panel(page).locator('.bar-label')).toHaveText(/^Downloading \d+% · 4 MB \/ \d+ MB$/);
    await stack.bridge.proc.kill();
    await stack.devstack.control('/release-stalls');
    await stack.devstack.control('/package-fault', {});

    await stack.restartBridge();
    await stack.open(page);
    await expect(panel(page).locator('.paused .bar-label')).toHaveText(pausedLabel(STALL_AT, size));
    await expect(primaryButton(page)).toHaveText(`Resume · ${Math.round((size - STALL_AT) / MIB)} MB left`);
    await stack.devstack.control('/package-requests', { clear: true });
    await primaryButton(page).click();
    await expect(primaryButton(page)).toHaveText('Play Veltaris', { timeout: 30_000 });
    expect((await stack.devstack.control('/package-requests')).ranges).toEqual([`bytes=${STALL_AT}-`]);
  });

  test('a cut download: its headline, Resume as the one main action; Discard deletes the kept bytes', async ({ page, stack }) => {
    const size = await packageSize(stack);
    const half = Math.floor(size / 2);
    await stack.devstack.control('/package-fault', { cut_after: half });
    await signInAsPilot(page, stack);
    await primaryButton(page).click();
    await expect(errorHeadline(page)).toHaveText('The download broke off before it finished. Resume to continue where it stopped.');
    await expect(page.getByRole('button', { name: 'Retry' })).toHaveCount(0);
    await expect(primaryButton(page)).toHaveText(RESUME);
    await expect(primaryButton(page)).toBeFocused();
    await expect(panel(page).locator('.paused .bar-label')).toHaveText(pausedLabel(half, size));
    await expectAccessible(page, 'a cut download', EDGE_SIZES);
    expect((await stat(join(payloadRoot(stack), 'download.part'))).size).toBe(half);

    await panel(page).getByRole('button', { name: 'Discard' }).click();
    await expect(panel(page).locator('.paused')).toHaveCount(0);
    await expect(primaryButton(page)).toHaveText(INSTALL);
    expect(await exists(join(payloadRoot(stack), 'download.part'))).toBe(false);

    // Nothing kept: the next install asks for the whole package.
    await stack.devstack.control('/package-fault', {});
    await stack.devstack.control('/package-requests', { clear: true });
    await installAndWait(page);
    const sent = await stack.devstack.control('/package-requests');
    expect(sent.bytes_sent).toBe(size);
  });
});

test.describe('uninstall and move', () => {
  test('Uninstall asks first, removes the game but not the pilot data, and Install works again', async ({ page, stack }, testInfo) => {
    await signInAsPilot(page, stack);
    await installAndWait(page);
    const userData = join(payloadRoot(stack), 'userdata');
    await mkdir(userData, { recursive: true });
    await writeFile(join(userData, 'pilot-record.json'), '{"medals":3}');

    const menu = await openGameMenu(page);
    await menu.getByRole('menuitem', { name: 'Uninstall…' }).click();
    const question = page.getByRole('alertdialog', { name: 'Uninstall Veltaris?' });
    await expect(question).toContainText('Your pilot data folder stays: the launcher never deletes it.');
    await expectAccessible(page, 'the uninstall question', EDGE_SIZES);
    await shoot(page, testInfo, 'home-uninstall-question');

    // "Keep the game" changes nothing.
    await question.getByRole('button', { name: 'Keep the game' }).click();
    await expect(question).toHaveCount(0);
    expect(await exists(join(payloadRoot(stack), 'game'))).toBe(true);

    await (await openGameMenu(page)).getByRole('menuitem', { name: 'Uninstall…' }).click();
    await page.getByRole('alertdialog').getByRole('button', { name: 'Uninstall', exact: true }).click();
    await expect(infoLine(page)).toHaveText('Veltaris was uninstalled. Your pilot data stays on this computer.');
    await expect(panel(page).getByText('Not installed')).toBeVisible();
    await expect(primaryButton(page)).toHaveText(INSTALL);
    expect(await exists(join(payloadRoot(stack), 'game'))).toBe(false);
    expect(await readFile(join(userData, 'pilot-record.json'), 'utf8')).toBe('{"medals":3}');
    const settings = (await readSettings(stack)) as { installations?: Record<string, Record<string, unknown>> };
    expect(settings.installations?.next?.installed_version ?? null).toBeNull();

    await installAndWait(page);
    await expect(panel(page).getByText('Installed at')).toBeVisible();
  });

  test('the game menu: Open folder, Verify files, Move… and Uninstall… in one menu, worked from the keyboard', async ({ page, stack }, testInfo) => {
    await signInAsPilot(page, stack);
    await installAndWait(page);
    const head = panel(page).locator('.location-head');
    const toggle = head.getByRole('button', { name: 'Manage' });
    // One line: the label on the left, the menu's button on the right, nothing wrapped.
    for (const part of [head.getByText('Installed at'), toggle]) {
      const box = (await part.boundingBox())!;
      expect(box.height).toBeLessThan(24);
    }
    await expect(toggle).toHaveAttribute('aria-haspopup', 'menu');
    await expect(toggle).toHaveAttribute('aria-expanded', 'false');

    await toggle.focus();
    await page.keyboard.press('Enter');
    const menu = page.getByRole('menu', { name: 'Game' });
    await expect(menu.getByRole('menuitem')).toHaveText(['Open folder', 'Verify files', 'Move…', 'Uninstall…']);
    await expect(toggle).toHaveAttribute('aria-expanded', 'true');
    await expect(menu.getByRole('menuitem', { name: 'Open folder' })).toBeFocused();
    await page.keyboard.press('ArrowDown');
    await expect(menu.getByRole('menuitem', { name: 'Verify files' })).toBeFocused();
    await page.keyboard.press('ArrowUp');
    await page.keyboard.press('ArrowUp');
    await expect(menu.getByRole('menuitem', { name: 'Uninstall…' })).toBeFocused();
    await expectAccessible(page, 'the game menu', EDGE_SIZES);
    await shoot(page, testInfo, 'home-game-menu');
    await page.keyboard.press('Escape');
    await expect(menu).toHaveCount(0);
    await expect(toggle).toBeFocused();

    // Space opens it too, and Enter on an entry runs it: the folder goes to the file manager.
    await page.keyboard.press(' ');
    await expect(menu.getByRole('menuitem', { name: 'Open folder' })).toBeFocused();
    await page.keyboard.press('Enter');
    await stack.bridge.proc.waitForLine(/^OPEN /);
    await expect(menu).toHaveCount(0);
    await expect(toggle).toBeFocused();

    // From the keyboard to the uninstall question, whose safe answer takes the focus.
    await page.keyboard.press('ArrowUp');
    await expect(menu.getByRole('menuitem', { name: 'Uninstall…' })).toBeFocused();
    await page.keyboard.press('Enter');
    const question = page.getByRole('alertdialog', { name: 'Uninstall Veltaris?' });
    await expect(question.getByRole('button', { name: 'Keep the game' })).toBeFocused();
    await page.keyboard.press('Enter');
    await expect(question).toHaveCount(0);

    // A click elsewhere folds it.
    await toggle.click();
    await expect(menu).toBeVisible();
    await panel(page).locator('.intro').click();
    await expect(menu).toHaveCount(0);
  });

  test('Move… takes the game to the picked folder, and Play starts it from there', async ({ page, stack }) => {
    await signInAsPilot(page, stack);
    await installAndWait(page);
    await (await openGameMenu(page)).getByRole('menuitem', { name: 'Move…' }).click();
    const target = join(stack.picked, 'Veltaris Next');
    await expect(panel(page).locator('.location-path')).toHaveText(target);
    await expect(errorLine(page)).toHaveCount(0);
    expect(await exists(join(target, 'game'))).toBe(true);
    expect(await exists(join(payloadRoot(stack), 'game'))).toBe(false);
    expect(await readFile(join(stack.configDir, 'config.json'), 'utf8')).toContain(target);

    await primaryButton(page).click();
    const record = join(stack.dataDir, 'simulators', 'next', 'userdata', 'last-launch.txt');
    await expect.poll(() => exists(record)).toBe(true);
  });
});

test.describe('a move to another volume', () => {
  // Large enough that the copy and its check take a moment.
  test.use({ packagePadding: 300_000_000 });
  test.setTimeout(120_000);

  test('copies with progress beside Cancel, then the game runs from the new volume', async ({ page, stack }, testInfo) => {
    const otherVolume = await mkdtemp('/dev/shm/veltaris-e2e-move-');
    try {
      const [a, b] = await Promise.all([stat(otherVolume), stat(stack.root)]);
      test.skip(a.dev === b.dev, '/dev/shm is on the same file system as the temporary folder here');
      await signInAsPilot(page, stack);
      await installAndWait(page);
      await stack.restartBridge(['--pick-folder', otherVolume]);
      await stack.open(page);
      await expect(primaryButton(page)).toHaveText('Play Veltaris');

      await (await openGameMenu(page)).getByRole('menuitem', { name: 'Move…' }).click();
      const label = panel(page).locator('.progress .bar-label');
      await expect(label).toHaveText(/^Moving Veltaris… [1-9]\d*%$/, { timeout: 20_000 });
      // Held still for the picture and the check: the launcher would finish in a moment.
      process.kill(stack.bridge.proc.pid, 'SIGSTOP');
      try {
        await expect(panel(page).getByRole('button', { name: 'Cancel the move' })).toHaveText('Cancel');
        await expectAccessible(page, 'a move in progress', EDGE_SIZES);
        await shoot(page, testInfo, 'home-move-progress');
      } finally {
        process.kill(stack.bridge.proc.pid, 'SIGCONT');
      }
      const target = join(otherVolume, 'Veltaris Next');
      await expect(panel(page).locator('.location-path')).toHaveText(target, { timeout: 30_000 });
      await expect(errorLine(page)).toHaveCount(0);
      expect(await exists(join(target, 'game'))).toBe(true);
      expect(await exists(join(target, 'game.moving'))).toBe(false);
      expect(await exists(join(payloadRoot(stack), 'game'))).toBe(false);
    } finally {
      await rm(otherVolume, { recursive: true, force: true });
    }
  });
});

test.describe('settings', () => {
  test.use({ packagePadding: 30_000_000 });

  test('the Settings panel; a 5 MB/s limit holds the download and the rate line says so', async ({ page, stack }, testInfo) => {
    await signInAsPilot(page, stack);
    const settings = await openSettings(page);
    await expect(settings.getByText('Now: Off')).toBeVisible();
    await settings.getByLabel('Limit download speed (MB/s, empty for off)').fill('5');
    await expectAccessible(page, 'the Settings panel', EDGE_SIZES);
    await shoot(page, testInfo, 'home-settings');
    await settings.getByRole('button', { name: 'Save' }).click();
    await expect(settings).toHaveCount(0);
    expect((await readSettings(stack)).download_speed_limit).toBe(5 * MIB);

    await primaryButton(page).click();
    const rate = panel(page).locator('.bar-rate');
    await expect(rate).toHaveText(/^(4\.[5-9]|5\.[0-4]) MB\/s · limited · (about \d+ min|less than a minute) left$/, { timeout: 15_000 });
    await shoot(page, testInfo, 'home-download-limited');
    await expect(primaryButton(page)).toHaveText('Play Veltaris', { timeout: 30_000 });
  });

  test('launch options reach the game exactly as the pilot split them, after the launcher\'s own two', async ({ page, stack }) => {
    await signInAsPilot(page, stack);
    const settings = await openSettings(page);
    const typed = `-Pilot="Ace  Wing" --fov 110 'it is "quoted"' it\\'s "$(id)" ;`;
    await settings.getByLabel('Launch options').fill(typed);
    await settings.getByRole('button', { name: 'Save' }).click();
    await expect(settings).toHaveCount(0);
    await installAndWait(page);
    await primaryButton(page).click();
    const record = join(payloadRoot(stack), 'userdata', 'last-launch.txt');
    await expect.poll(() => exists(record)).toBe(true);
    const text = await readFile(record, 'utf8');
    const args = text.split('arguments:\n')[1].split('handoff file:')[0].split('\n').filter((l) => l !== '').map((l) => l.slice(2));
    expect(args).toHaveLength(9);
    expect(args[0]).toMatch(/^-UserDir=/);
    expect(args[1]).toMatch(/^-VeltarisLaunchFile=/);
    expect(args.slice(2)).toEqual(['-Pilot=Ace  Wing', '--fov', '110', 'it is "quoted"', "it's", '$(id)', ';']);

    // Stored per simulator, shown again when the panel opens.
    await openSettings(page);
    await expect(page.getByLabel('Launch options')).toHaveValue(typed);
  });
});

test.describe("the window's manners", () => {
  test.use({ packagePadding: 10_000_000 });

  test('closing while an installation runs asks first; "Pause and quit" keeps the bytes for the next start', async ({ page, stack }, testInfo) => {
    const size = await packageSize(stack);
    await signInAsPilot(page, stack);
    // Nothing running: the window closes at once.
    expect(await pressClose(stack)).toBe('closed');
    await stack.bridge.proc.waitForLine(/^QUIT$/);

    await stack.devstack.control('/package-fault', { stall_after: STALL_AT });
    await primaryButton(page).click();
    await expect(panel(page).locator('.bar-label')).toHaveText(/^Downloading \d+% · 4 MB \/ \d+ MB$/);
    expect(await pressClose(stack)).toBe('asked');
    const question = page.getByRole('alertdialog', { name: 'An installation is running. Pause it and quit?' });
    await expect(question).toBeVisible();
    await expect(question.getByRole('button', { name: 'Keep installing' })).toBeFocused();
    await expectAccessible(page, 'the close question', EDGE_SIZES);
    await shoot(page, testInfo, 'home-close-question');

    // "Keep installing": the window stays, the download goes on.
    await question.getByRole('button', { name: 'Keep installing' }).click();
    await expect(question).toHaveCount(0);
    await expect(page.getByRole('progressbar', { name: 'Veltaris installation' })).toBeVisible();
    expect(stack.bridge.proc.lines.filter((l) => l === 'QUIT')).toHaveLength(1);

    expect(await pressClose(stack)).toBe('asked');
    await question.getByRole('button', { name: 'Pause and quit' }).click();
    await stack.bridge.proc.waitForLine(/^QUIT$/, 15_000);
    await expect.poll(() => stack.bridge.proc.lines.filter((l) => l === 'QUIT').length).toBe(2);
    // The installation had stopped before the launcher quit, its bytes kept.
    await expect(infoLine(page)).toHaveText('Download paused. Resume continues where it stopped.');
    expect((await stat(join(payloadRoot(stack), 'download.part'))).size).toBe(STALL_AT);

    await stack.restartBridge();
    await stack.open(page);
    await expect(panel(page).locator('.paused .bar-label')).toHaveText(pausedLabel(STALL_AT, size));
    await expect(primaryButton(page)).toHaveText(RESUME);
  });

  test('an installation finished while the window is behind others is told on the desktop', async ({ page, stack }) => {
    await signInAsPilot(page, stack);
    // In front: no notification.
    await installAndWait(page);
    await (await openGameMenu(page)).getByRole('menuitem', { name: 'Uninstall…' }).click();
    await page.getByRole('alertdialog').getByRole('button', { name: 'Uninstall', exact: true }).click();
    await expect(primaryButton(page)).toHaveText(INSTALL);
    expect(stack.bridge.proc.lines.filter((l) => l.startsWith('NOTIFY '))).toEqual([]);

    await primaryButton(page).click();
    await page.evaluate(() => window.dispatchEvent(new Event('blur')));
    await expect(primaryButton(page)).toHaveText('Play Veltaris', { timeout: 30_000 });
    const line = await stack.bridge.proc.waitForLine(/^NOTIFY (.*)$/);
    expect(JSON.parse(line[1])).toEqual({ title: 'Veltaris Launcher', body: 'Veltaris is installed.' });
  });
});

test.describe('settings during a download', () => {
  // Long enough at 1 MB/s for the pilot to reach Settings, and at 5 MB/s for the rate line to settle.
  test.use({ packagePadding: 80_000_000 });
  test.setTimeout(120_000);

  test('Settings opens while a download runs, and a new limit reaches that download', async ({ page, stack }) => {
    await signInAsPilot(page, stack);
    let settings = await openSettings(page);
    await settings.getByLabel('Limit download speed (MB/s, empty for off)').fill('1');
    await settings.getByRole('button', { name: 'Save' }).click();
    await expect(settings).toHaveCount(0);

    await primaryButton(page).click();
    const rate = panel(page).locator('.bar-rate');
    await expect(rate).toHaveText(/^(0\.[89]|1\.[01]) MB\/s · limited · /, { timeout: 15_000 });

    // Mid-download the account menu opens for Settings; switching and signing out wait.
    await page.locator('button.account-button').click();
    await expect(page.getByRole('button', { name: 'Sign out' })).toBeDisabled();
    await expect(page.getByRole('button', { name: '＋ Add account' })).toBeDisabled();
    await expect(page.getByRole('button', { name: stack.devstack.pilot.email }).last()).toBeDisabled();
    await expectAccessible(page, 'the account menu during a download', EDGE_SIZES);
    await page.getByRole('button', { name: 'Settings…' }).click();
    settings = page.getByRole('dialog', { name: 'Settings' });
    await expect(settings.getByText('Now: 1.0 MB/s')).toBeVisible();
    await settings.getByLabel('Limit download speed (MB/s, empty for off)').fill('5');
    await expectAccessible(page, 'the Settings panel during a download', EDGE_SIZES);
    await settings.getByRole('button', { name: 'Save' }).click();
    await expect(settings).toHaveCount(0);
    expect((await readSettings(stack)).download_speed_limit).toBe(5 * MIB);

    // The running download speeds up to the new limit (the rate line averages 5 s).
    await expect(rate).toHaveText(/^(4\.[5-9]|5\.[0-4]) MB\/s · limited · (about \d+ min|less than a minute) left$/, { timeout: 15_000 });
    await expect(primaryButton(page)).toHaveText('Play Veltaris', { timeout: 60_000 });
  });
});

const withOffer = test.extend<{ release: Release }>({
  release: async ({}, use) => withRelease(use),
});

withOffer.describe('launcher update notes', () => {
  withOffer('the notice folds the feed\'s notes under "What\'s new in <version>", as plain text', async ({ page, stack, release }, testInfo) => {
    await signInAsPilot(page, stack);
    const served = await stack.devstack.control('/serve', { path: '/launcher/releases/next.tar.gz', file: release.archive });
    const signature = (await readFile(release.signature)).toString('base64');
    const notes = 'Faster start.\nFixed: <b>the menu</b> & <img src=x onerror="window.__pwned=1">.';
    await stack.devstack.control('/feed', {
      status: 200,
      body: JSON.stringify({ version: LAUNCHER_VERSION, url: served.url, signature, notes }),
    });
    await page.locator('button.account-button').click();
    await page.getByRole('button', { name: 'Check for launcher updates' }).click();
    await page.keyboard.press('Escape');
    const notice = page.getByRole('region', { name: 'Launcher update' });
    const summary = notice.getByText(`What's new in ${LAUNCHER_VERSION}`, { exact: true });
    await expect(summary).toBeVisible();
    const text = notice.locator('.notes-text');
    await expect(text).toBeHidden();
    await summary.click();
    await expect(text).toBeVisible();
    expect(await text.evaluate((el) => el.textContent)).toBe(notes);
    expect(await text.evaluate((el) => el.children.length)).toBe(0);
    expect(await page.evaluate(() => (window as unknown as { __pwned?: number }).__pwned)).toBeUndefined();
    await expectAccessible(page, 'the launcher update notes', EDGE_SIZES);
    await shoot(page, testInfo, 'update-notice-notes');
  });
});
