// The start-up against a launcher update feed that accepts the connection and stays silent
// (veltaris-devstack --feed-delay): the page shows its neutral start screen, goes on within
// the update check's budget to the screen the account state calls for, and an offer that
// arrives later is only announced, never applied while an installation runs.

import type { Page } from '@playwright/test';
import { readFile } from 'node:fs/promises';
import { join } from 'node:path';
import { test as base, expect, expectAccessible, expectNoAxeViolations, signIn, primaryButton, SIZES } from './fixtures';
import { LAUNCHER_VERSION, offerArgs, withRelease, type Release } from './launcher-release';

/** Long past the page's 5 s budget: without the budget the start-up would wait for this. */
const SILENT_MS = 120_000;

/** Records every screen the page shows, in order, from the first render on. */
async function recordScreens(page: Page) {
  await page.addInitScript(() => {
    const seen: string[] = [];
    (window as unknown as { __screens: string[] }).__screens = seen;
    const current = () => {
      if (document.querySelector('main[aria-label="Launcher update"]')) return 'update';
      if (document.querySelector('.starting')) return 'start';
      if (document.querySelector('input[type="email"]')) return 'form';
      if (document.querySelector('main[aria-label="Choose a pilot"]')) return 'roster';
      if (document.querySelector('[aria-label="Simulator"]')) return 'home';
      return null;
    };
    new MutationObserver(() => {
      const screen = current();
      if (screen && seen[seen.length - 1] !== screen) seen.push(screen);
    }).observe(document, { subtree: true, childList: true });
  });
  return () => page.evaluate(() => (window as unknown as { __screens: string[] }).__screens);
}

function startScreen(page: Page) {
  return page.getByRole('main', { name: 'Starting' });
}

base.describe('start-up with a silent update feed', () => {
  base.use({ devstackArgs: ['--feed-delay', String(SILENT_MS)] });

  base('the start screen, then the sign-in form, then after a restart straight home', async ({ page, stack }) => {
    let screens = await recordScreens(page);
    await stack.open(page);
    await expect(startScreen(page)).toContainText('Starting…');
    await expect(startScreen(page).getByRole('heading', { level: 1, name: 'Veltaris Simulator' })).toBeVisible();
    // Past the check's budget the start-up goes on as if the check had failed, silently.
    await expect(page.getByLabel('Email')).toBeVisible({ timeout: 10_000 });
    await expect(page.getByRole('status')).toHaveCount(0);
    expect(await screens()).toEqual(['start', 'form']);

    await signIn(page, stack.devstack.pilot.email, stack.devstack.pilot.password);
    await expect(page.getByRole('region', { name: 'Simulator' })).toBeVisible();

    // A new start of the launcher for a signed-in pilot: never the sign-in form, not even briefly.
    await stack.restartBridge();
    screens = await recordScreens(page);
    await stack.open(page);
    await expect(startScreen(page)).toBeVisible();
    await expect(page.getByRole('region', { name: 'Simulator' })).toBeVisible({ timeout: 10_000 });
    expect(await screens()).toEqual(['start', 'home']);
  });

  base('the start screen is accessible at both sizes', async ({ page, stack }) => {
    // A fresh start at each size: the start screen lasts the check's budget.
    for (const size of SIZES) {
      await page.setViewportSize(size);
      await page.goto('about:blank');
      await stack.open(page);
      await expect(startScreen(page)).toContainText('Starting…');
      await expectNoAxeViolations(page, `the start screen at ${size.width}x${size.height}`);
    }
  });
});

const test = base.extend<{ release: Release }>({
  release: async ({}, use) => withRelease(use),
  // The offer comes long after the budget, while the pilot is installing the game.
  devstackArgs: async ({ release }, use) => use(offerArgs(release, 12_000)),
});

test.describe('a launcher update offered late', () => {
  test.use({ packagePadding: 10_000_000 });

  test('is a notice, never applied during an installation; "Restart to update" applies it after', async ({ page, stack }) => {
    const screens = await recordScreens(page);
    await stack.devstack.control('/package-fault', { stall_after: 7_000_000 });
    await stack.open(page);
    await signIn(page, stack.devstack.pilot.email, stack.devstack.pilot.password);
    await expect(primaryButton(page)).toBeEnabled();
    await primaryButton(page).click();
    const bar = page.getByRole('progressbar', { name: 'Veltaris installation' });
    await expect(bar).toBeVisible();

    const notice = page.getByRole('region', { name: 'Launcher update' });
    await expect(notice).toContainText(`Launcher update ${LAUNCHER_VERSION} is ready`, { timeout: 20_000 });
    const restart = notice.getByRole('button', { name: 'Restart to update' });
    await expect(restart).toBeDisabled();
    await expect(bar).toBeVisible();
    await expectAccessible(page, 'home with the late update notice during an installation');
    await expect(primaryButton(page)).toHaveText('Installing Veltaris…');
    expect(stack.bridge.proc.lines).not.toContain('RESTART');
    expect(await readFile(join(stack.installUnit, 'VERSION'), 'utf8')).toBe('1.1.0\n');

    // The installation runs to its end, untouched.
    await stack.devstack.control('/release-stalls');
    await expect(primaryButton(page)).toHaveText('Play Veltaris');
    await expect(restart).toBeEnabled();
    expect(await screens()).not.toContain('update');

    await restart.click();
    await expect(page.getByRole('main', { name: 'Launcher update' })).toBeVisible();
    await stack.bridge.proc.waitForLine(/^RESTART$/);
    expect(await readFile(join(stack.installUnit, 'VERSION'), 'utf8')).toBe(`${LAUNCHER_VERSION}\n`);
  });
});
