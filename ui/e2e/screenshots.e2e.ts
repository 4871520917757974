// Pictures of the real page on the real native side, for the README: the start screen, the
// sign-in form, the roster, the home screen before, during and after the installation, a
// failure with its headline, and a launcher update offered late, at 920 × 640.
//
// They go to the test's output folder; to refresh the committed ones:
//   VELTARIS_SCREENSHOTS_DIR=../docs/screenshots npm run e2e -- screenshots
// (from ui/).

import { test, expect, errorHeadline, shoot, signIn, signInAsPilot, primaryButton } from './fixtures';
import { LAUNCHER_VERSION, offerArgs, withRelease, type Release } from './launcher-release';

const SIZE = { width: 920, height: 640 };

test.describe('screenshots', () => {
  test.use({ viewport: SIZE, reducedMotion: 'reduce', packagePadding: 10_000_000 });

  test('sign-in form and roster', async ({ page, stack }, testInfo) => {
    await stack.open(page);
    await expect(page.getByLabel('Email')).toBeFocused();
    await page.getByLabel('Email').fill(stack.devstack.pilot.email);
    await shoot(page, testInfo, 'sign-in');

    // Two pilots remembered; the one who signed out needs the password again.
    await page.getByLabel('Email').fill('');
    await stack.devstack.control('/user', { email: 'wing@veltaris.example', password: 'second-pilot-pass' });
    await signIn(page, 'wing@veltaris.example', 'second-pilot-pass');
    await expect(page.getByRole('region', { name: 'Simulator' })).toBeVisible();
    await page.locator('button.account-button').click();
    await page.getByRole('button', { name: '＋ Add account' }).click();
    await signIn(page, stack.devstack.pilot.email, stack.devstack.pilot.password);
    await expect(page.locator('button.account-button')).toContainText(stack.devstack.pilot.email);
    await page.locator('button.account-button').click();
    await page.getByRole('button', { name: 'Sign out' }).click();
    const roster = page.getByRole('main', { name: 'Choose a pilot' });
    await expect(roster).toBeVisible();
    await expect(roster.getByRole('listitem')).toHaveCount(2);
    await shoot(page, testInfo, 'roster');
  });

  test('home screen before, during and after the installation', async ({ page, stack }, testInfo) => {
    await stack.devstack.control('/package-fault', { stall_after: 7_000_000 });
    await signInAsPilot(page, stack);
    await expect(primaryButton(page)).toHaveText(/^Install Veltaris · (\d+\u00a0MB|under\u00a01\u00a0MB) · needs \d+\u00a0MB free$/);
    await expect(primaryButton(page)).toBeEnabled();
    await shoot(page, testInfo, 'home-install');

    await primaryButton(page).click();
    const bar = page.getByRole('progressbar', { name: 'Veltaris installation' });
    await expect.poll(async () => Number(await bar.getAttribute('aria-valuenow'))).toBeGreaterThanOrEqual(50);
    await shoot(page, testInfo, 'home-installing');

    await stack.devstack.control('/release-stalls');
    await expect(primaryButton(page)).toHaveText('Play Veltaris');
    await expect(primaryButton(page)).toBeEnabled();
    await page.mouse.move(0, 0);
    await shoot(page, testInfo, 'home-play');
  });

  test('a failed installation with its headline', async ({ page, stack }, testInfo) => {
    await signInAsPilot(page, stack);
    await stack.devstack.control('/package-fault', { cut_after: 4_000_000 });
    await primaryButton(page).click();
    await expect(errorHeadline(page)).toBeVisible();
    await page.mouse.move(0, 0);
    await shoot(page, testInfo, 'home-failure');
  });

  test.describe('with a silent update feed', () => {
    test.use({ devstackArgs: ['--feed-delay', '120000'] });

    test('the start screen', async ({ page, stack }, testInfo) => {
      // The page's clock stands still: the start screen stays for the picture.
      await page.clock.install();
      await page.clock.pauseAt(Date.now() + 60_000);
      await stack.open(page);
      await expect(page.getByRole('main', { name: 'Starting' })).toContainText('Starting…');
      await shoot(page, testInfo, 'start');
    });
  });
});

const late = test.extend<{ release: Release }>({
  release: async ({}, use) => withRelease(use),
  devstackArgs: async ({ release }, use) => use(offerArgs(release, 7000)),
});

late.describe('screenshots', () => {
  late.use({ viewport: SIZE, reducedMotion: 'reduce' });

  late('a launcher update offered late', async ({ page, stack }, testInfo) => {
    await signInAsPilot(page, stack);
    const notice = page.getByRole('region', { name: 'Launcher update' });
    await expect(notice).toContainText(`Launcher update ${LAUNCHER_VERSION} is ready`, { timeout: 20_000 });
    await expect(primaryButton(page)).toBeEnabled();
    await page.mouse.move(0, 0);
    await shoot(page, testInfo, 'update-notice');
  });
});
