// What pilots expect of a well-made launcher, on the real native side: the release's patch
// notes, the playing state while the game runs, the download's rate and time left, the
// game folder opened in the file manager, an installation that will not fit, and the launcher's version with its own update
// check in the account menu. Each case also takes a picture of its new state for docs/screenshots:
//   VELTARIS_SCREENSHOTS_DIR=../docs/screenshots npm run e2e -- pilot-features
// (from ui/).

import { readFile, stat } from 'node:fs/promises';
import { join } from 'node:path';
import { test, expect, signInAsPilot, primaryButton, errorLine, errorSentence, gameMenuItem, shoot } from './fixtures';
import { LAUNCHER_VERSION, withRelease, type Release } from './launcher-release';

test.use({ viewport: { width: 920, height: 640 }, reducedMotion: 'reduce' });

test.describe('patch notes', () => {
  test('"What\'s new in <version>" is folded until opened and shows the notes as plain text', async ({ page, stack }, testInfo) => {
    const res = await fetch(`${stack.devstack.updateUrl}/launcher/manifest?platform=macos&simulator=next`);
    const manifest = (await res.json()) as Record<string, unknown>;
    const notes =
      'New: the Foundry night map.\nFixed: <b>stutter</b> on the second lap & a crash when <img src=x onerror="window.__pwned=1"> loads.';
    await stack.devstack.control('/manifest', { simulator: 'next', body: JSON.stringify({ ...manifest, patchNotes: notes }) });

    await signInAsPilot(page, stack);
    const panel = page.getByRole('region', { name: 'Simulator' });
    const summary = panel.getByText("What's new in 2.4.0", { exact: true });
    await expect(summary).toBeVisible();
    const text = panel.locator('.notes-text');
    await expect(text).toBeHidden();
    await shoot(page, testInfo, 'home-patch-notes-folded');

    await summary.click();
    await expect(text).toBeVisible();
    // Exactly the notes, as text: no element was made from them.
    expect(await text.evaluate((el) => el.textContent)).toBe(notes);
    expect(await text.evaluate((el) => el.children.length)).toBe(0);
    expect(await page.evaluate(() => (window as unknown as { __pwned?: number }).__pwned)).toBeUndefined();
    await shoot(page, testInfo, 'home-patch-notes');

    // Folds again.
    await summary.click();
    await expect(text).toBeHidden();
  });
});

test.describe('playing', () => {
  test.use({ holdGame: true });

  test('"Playing…" while the game runs, Play again once it has quit', async ({ page, stack }, testInfo) => {
    await signInAsPilot(page, stack);
    await primaryButton(page).click(); // Install
    await expect(primaryButton(page)).toHaveText('Play Veltaris', { timeout: 30_000 });

    await primaryButton(page).click();
    await expect(primaryButton(page)).toHaveText('Playing…');
    // Pressed again it only asks (a second copy is the pilot's choice, see pilot-day).
    await expect(primaryButton(page)).toBeEnabled();
    const record = join(stack.dataDir, 'simulators', 'next', 'userdata', 'last-launch.txt');
    await expect.poll(async () => (await stat(record).catch(() => null)) !== null).toBe(true);
    // Still playing a while later: the state follows the game, not the command's reply.
    await page.waitForTimeout(1_000);
    await expect(primaryButton(page)).toHaveText('Playing…');
    await expect(errorLine(page)).toHaveCount(0);
    await shoot(page, testInfo, 'home-playing');

    await stack.quitGame();
    await expect(primaryButton(page)).toHaveText('Play Veltaris');
    await expect(primaryButton(page)).toBeEnabled();
  });
});

test.describe('download rate and time left', () => {
  test.use({ packagePadding: 10_000_000 });

  test('the rate and time left under the bar, then "Waiting for the server…" while the server is silent', async ({ page, stack }, testInfo) => {
    // The package arrives at loopback speed up to 3 MB, then the server says nothing until released.
    await stack.devstack.control('/package-fault', { stall_after: 3_000_000 });
    await signInAsPilot(page, stack);
    await primaryButton(page).click(); // Install
    const panel = page.getByRole('region', { name: 'Simulator' });
    const rate = panel.locator('.bar-rate');

    // Measured on the launcher's clock over the last seconds: "<rate> · <time> left".
    await expect(rate).toHaveText(/^\d+(\.\d)? (KB|MB)\/s · (about (\d+ h )?\d+ min|less than a minute|about \d+ h) left$/);
    await shoot(page, testInfo, 'home-download-rate');

    // Five seconds without a byte.
    await expect(rate).toHaveText('Waiting for the server…', { timeout: 10_000 });
    await expect(panel.locator('.bar-label')).toHaveText(/^Downloading \d+% · 3 MB \/ \d+ MB$/);
    await shoot(page, testInfo, 'home-download-waiting');

    // The bytes flow again: the waiting line goes, and the installation finishes.
    await stack.devstack.control('/release-stalls');
    await expect(primaryButton(page)).toHaveText('Play Veltaris', { timeout: 30_000 });
    await expect(rate).toHaveCount(0);
    await expect(errorLine(page)).toHaveCount(0);
  });
});

test.describe('open the game folder', () => {
  test('"Open folder" beside the install location hands that folder, and only it, to the file manager', async ({ page, stack }, testInfo) => {
    await signInAsPilot(page, stack);
    const panel = page.getByRole('region', { name: 'Simulator' });
    // Nothing to open before the game is there.
    await expect(panel.getByRole('button', { name: 'Change…' })).toBeVisible();
    await expect(panel.getByRole('button', { name: 'Manage' })).toHaveCount(0);
    await expect(panel.getByRole('menuitem', { name: 'Open folder' })).toHaveCount(0);

    await primaryButton(page).click(); // Install
    await expect(primaryButton(page)).toHaveText('Play Veltaris', { timeout: 30_000 });
    await expect(panel.getByText('Installed at')).toBeVisible();
    const open = await gameMenuItem(page, 'Open folder');
    await expect(open).toHaveAttribute('title', 'Open the game folder');
    // The picture shows the control: the game menu open on "Open folder".
    await shoot(page, testInfo, 'home-open-folder');
    await open.click();
    // veltaris-bridge's file manager is a line on its output.
    const root = join(stack.dataDir, 'simulators', 'next');
    await stack.bridge.proc.waitForLine(/^OPEN /);
    expect(stack.bridge.proc.lines.filter((l) => l.startsWith('OPEN '))).toEqual([`OPEN ${root}`]);
    await expect(errorLine(page)).toHaveCount(0);
  });
});

test.describe('disk space', () => {
  // The bridge reports 1,500,000 free bytes on every volume: less than the package of about
  // 3 MB, let alone the package and the game it unpacks to.
  test.use({ bridgeArgs: ['--free-space', '1500000'], packagePadding: 3_000_000 });

  test('an installation that will not fit fails before any byte is downloaded', async ({ page, stack }, testInfo) => {
    await stack.devstack.control('/package-requests', { clear: true });
    await signInAsPilot(page, stack);
    await primaryButton(page).click(); // Install
    await expect(errorSentence(page)).toHaveText(
      /^Not enough free space on \/\S*: the installation needs \d+ MB, 1 MB is free\.$/,
    );
    await expect(primaryButton(page)).toHaveText(/^Install Veltaris · (\d+\u00a0MB|under\u00a01\u00a0MB) · needs \d+\u00a0MB free$/);
    await expect(primaryButton(page)).toBeEnabled();
    const sent = await stack.devstack.control('/package-requests');
    expect(sent.ranges).toEqual([]);
    await shoot(page, testInfo, 'home-not-enough-space');
  });
});

const withOffer = test.extend<{ release: Release }>({
  release: async ({}, use) => withRelease(use),
});

withOffer.describe('about', () => {
  withOffer('the menu names the launcher\'s version; "Check for launcher updates" says it is current, then offers a newer one', async ({ page, stack, release }, testInfo) => {
    await signInAsPilot(page, stack);
    await page.locator('button.account-button').click();
    const menu = page.getByRole('group', { name: 'Pilots' });
    await expect(menu.locator('.menu-version')).toHaveText('Veltaris Launcher 1.1.0');
    const check = menu.getByRole('button', { name: 'Check for launcher updates' });

    // The demo feed offers nothing yet.
    await check.click();
    await expect(menu.locator('.menu-check-line')).toHaveText('The launcher is up to date.');
    await expect(page.getByRole('region', { name: 'Launcher update' })).toHaveCount(0);
    await shoot(page, testInfo, 'menu-about-up-to-date');

    // A newer signed launcher appears on the feed: the same notice as a late offer at start.
    const served = await stack.devstack.control('/serve', { path: '/launcher/releases/next.tar.gz', file: release.archive });
    const signature = (await readFile(release.signature)).toString('base64');
    await stack.devstack.control('/feed', {
      status: 200,
      body: JSON.stringify({ version: LAUNCHER_VERSION, url: served.url, signature }),
    });
    await check.click();
    const notice = page.getByRole('region', { name: 'Launcher update' });
    await expect(notice).toContainText(`Launcher update ${LAUNCHER_VERSION} is ready`);
    await expect(menu.locator('.menu-check-line')).toHaveText(`Launcher update ${LAUNCHER_VERSION} is ready`);
    await shoot(page, testInfo, 'menu-about-update-found');

    // Escape folds the menu away; "Restart to update" installs it and restarts the launcher.
    await page.keyboard.press('Escape');
    await expect(menu).toHaveCount(0);
    await notice.getByRole('button', { name: 'Restart to update' }).click();
    await stack.bridge.proc.waitForLine(/^RESTART$/, 30_000);
  });
});
