// A pilot's day on the real native side: flying offline with the sign-in service out of
// reach (and a refused session keeping the game shut), a sign-in outage with its headline,
// Details and Retry, the form's own checks, the menu's pilots asking for a password,
// notices that stay on their screen, Forget asking first, focus on the main action, what
// the live region says during an installation and a second Play while the game runs.

import type { Locator, Page } from '@playwright/test';
import { readdir, readlink, stat } from 'node:fs/promises';
import { join } from 'node:path';
import {
  test,
  expect,
  CLOSED_AUTH_URL,
  EDGE_SIZES,
  errorHeadline,
  expectAccessible,
  primaryButton,
  shoot,
  signIn,
  signInAsPilot,
  type Stack,
  playWithARefusedSession,
} from './fixtures';

const OFFLINE = 'Offline: flying with your saved sign-in.';
const SECOND = { email: 'wing@veltaris.example', password: 'second-pilot-pass' };
// Long enough to be cut in a bar 300 pixels wide, short enough for the bar at 820 pixels.
const LONG = { email: 'maya.okafor.race-team-north-division@veltaris-pilots.example', password: 'long-pilot-pass' };
// Longer than any line of the menu or the roster: it must wrap there.
const VERY_LONG = {
  email: 'j.lindqvist.flight-instructor.autumn-season.race-team-north-european-division@veltaris-flight-school.example',
  password: 'very-long-pilot-pass',
};
const OUTAGE_PAGE = '<html><head><title>503 Service Unavailable</title></head><body>Service Unavailable</body></html>';

function gameRecord(stack: Stack): string {
  return join(stack.dataDir, 'simulators', 'next', 'userdata', 'last-launch.txt');
}

/** Every element found shows its whole text: nothing is cut off or hidden past its edge. */
async function expectWhole(elements: Locator, where: string): Promise<void> {
  await expect(elements.first()).toBeVisible();
  const cut = await elements.evaluateAll((list) =>
    list
      .filter((e) => {
        const r = e.getBoundingClientRect();
        const box = e.closest('button, li, form')!.getBoundingClientRect();
        return e.scrollWidth > e.clientWidth + 1 || r.right > box.right + 1 || r.left < box.left - 1;
      })
      .map((e) => e.textContent),
  );
  expect(cut, `e-mails cut in ${where}`).toEqual([]);
}

/** The sample game's running copies: processes whose executable is in the test's home. */
async function gamePids(stack: Stack): Promise<number[]> {
  const pids: number[] = [];
  for (const entry of await readdir('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    const exe = await readlink(`/proc/${entry}/exe`).catch(() => '');
    if (exe.startsWith(stack.dataDir)) pids.push(Number(entry));
  }
  return pids.sort((a, b) => a - b);
}

async function gameStarted(stack: Stack): Promise<boolean> {
  return (await stat(gameRecord(stack)).catch(() => null)) !== null;
}

/** Signs the demo pilot in (remembered) and installs the release; ends on "Play Veltaris". */
async function installAsPilot(page: Page, stack: Stack): Promise<void> {
  await signInAsPilot(page, stack);
  await expect(primaryButton(page)).toBeEnabled();
  await primaryButton(page).click();
  await expect(primaryButton(page)).toHaveText('Play Veltaris', { timeout: 30_000 });
}

/** Every text the polite live region says, recorded from the first render on. */
async function recordAnnouncements(page: Page): Promise<void> {
  await page.addInitScript(() => {
    const heard: string[] = [];
    Object.assign(window, { __heard: heard });
    new MutationObserver(() => {
      const text = document.querySelector('.sr-only[aria-live="polite"]')?.textContent ?? '';
      if (text !== '' && heard[heard.length - 1] !== text) heard.push(text);
    }).observe(document, { subtree: true, childList: true, characterData: true });
  });
}

async function announcements(page: Page): Promise<string[]> {
  return page.evaluate(() => (window as unknown as { __heard: string[] }).__heard);
}

/** The commands the page sent to the bridge, by name. */
function recordCommands(page: Page): string[] {
  const sent: string[] = [];
  page.on('request', (req) => {
    if (!req.url().endsWith('/invoke')) return;
    try {
      sent.push(String((JSON.parse(req.postData() ?? '{}') as { cmd?: unknown }).cmd));
    } catch {
      // not a command
    }
  });
  return sent;
}

test.describe("a pilot's day", () => {
  test.describe.configure({ timeout: 120_000 });

  test('flies offline on the saved sign-in when the sign-in service is out of reach', async ({ page, stack }, testInfo) => {
    await installAsPilot(page, stack);
    // The launcher starts again with the sign-in service's port closed.
    await stack.restartBridge(['--auth-url', CLOSED_AUTH_URL]);
    await recordAnnouncements(page);
    await stack.open(page);
    const panel = page.getByRole('region', { name: 'Simulator' });
    await expect(panel.getByText(OFFLINE)).toBeVisible();
    await expect(primaryButton(page)).toHaveText('Play Veltaris');
    await expect(primaryButton(page)).toBeFocused();
    await expect(page).toHaveTitle('Veltaris Launcher');
    await expectAccessible(page, 'home, offline', EDGE_SIZES);
    await shoot(page, testInfo, 'home-offline');

    await primaryButton(page).click();
    await expect.poll(() => gameStarted(stack), { message: 'the game started offline' }).toBe(true);
    await expect(page.getByRole('alert')).toHaveCount(0);
    await expect(panel.getByText(OFFLINE)).toBeVisible();
    expect(await announcements(page)).toContain(OFFLINE);
  });

  test('a session the service refuses keeps the game shut', async ({ page, stack }) => {
    await installAsPilot(page, stack);
    await playWithARefusedSession(page, stack);
    // The sentence heads the password prompt that opens where the pilot is.
    await expect(page.getByRole('dialog', { name: 'Sign in again' })).toContainText(`The session for ${stack.devstack.pilot.email} expired. Please sign in again.`);
    await expect(page.getByText(OFFLINE)).toHaveCount(0);
    expect(await gameStarted(stack)).toBe(false);
  });

  test('a sign-in outage: headline, Details and Retry; empty and malformed fields never leave the page', async ({ page, stack }, testInfo) => {
    const sent = recordCommands(page);
    await stack.open(page);
    await expect(page).toHaveTitle('Veltaris Launcher');
    // The document's own title, as the window and a screen reader have it before any script runs.
    const html = await (await page.request.get(page.url())).text();
    expect(/<title>([^<]*)<\/title>/.exec(html)?.[1]).toBe('Veltaris Launcher');

    // Nothing typed: said beside each field, and no request.
    await page.locator('form').getByRole('button', { name: 'Sign in', exact: true }).click();
    await expect(page.locator('#email-error')).toHaveText('Enter your email address.');
    await expect(page.locator('#password-error')).toHaveText('Enter your password.');
    await expect(page.getByLabel('Email')).toHaveAttribute('aria-invalid', 'true');
    await expectAccessible(page, 'the sign-in form with field problems', EDGE_SIZES);
    await signIn(page, 'pilot-at-example', 'pw');
    await expect(page.locator('#email-error')).toHaveText('Enter an email address such as pilot@example.com.');
    expect(sent.filter((c) => c === 'sign_in')).toEqual([]);

    // A 503 with an HTML page.
    await stack.devstack.control('/auth-fault', { route: 'password', status: 503, body: OUTAGE_PAGE });
    await signIn(page, stack.devstack.pilot.email, stack.devstack.pilot.password);
    await expect(errorHeadline(page)).toHaveText('The Veltaris sign-in service is not answering properly. Try again in a few minutes.');
    const details = page.getByRole('alert').locator('details');
    await expect(details.locator('summary')).toHaveText('Details');
    await expect(details.locator('.failure-detail')).toBeHidden();
    await details.locator('summary').click();
    await expect(details.locator('.failure-detail')).toHaveText(/^error decoding response body: /);
    await expectAccessible(page, 'the sign-in form with an outage', EDGE_SIZES);
    await shoot(page, testInfo, 'signin-outage');
    await page.getByRole('button', { name: 'Retry' }).click();
    await expect(page.getByRole('region', { name: 'Simulator' })).toBeVisible();
  });

  test('the menu asks a pilot who needs a password for it; Forget asks first', async ({ page, stack }, testInfo) => {
    await stack.devstack.control('/user', { email: SECOND.email, password: SECOND.password });
    await stack.open(page);
    await signIn(page, SECOND.email, SECOND.password, { remember: false });
    await expect(page.getByRole('region', { name: 'Simulator' })).toBeVisible();
    await page.locator('button.account-button').click();
    await page.getByRole('button', { name: '＋ Add account' }).click();
    // The form keeps the last choice of the box: this pilot is remembered.
    await page.getByRole('checkbox', { name: 'Remember me on this device' }).check();
    await signIn(page, stack.devstack.pilot.email, stack.devstack.pilot.password);
    await expect(page.locator('button.account-button')).toHaveText(new RegExp(`^${stack.devstack.pilot.email}`));
    // Home opens on its main action, not on the account button.
    await expect(primaryButton(page)).toBeFocused();

    // Restarted: the second pilot, not remembered, now needs the password.
    await stack.restartBridge();
    await stack.open(page);
    await page.locator('button.account-button').click();
    await page.locator('.menu-pick', { hasText: SECOND.email }).click();
    const prompt = page.getByRole('form', { name: `Password for ${SECOND.email}` });
    await expect(prompt.getByPlaceholder('Password')).toBeFocused();
    await expectAccessible(page, 'the menu pilot asking for a password', EDGE_SIZES);
    await prompt.getByPlaceholder('Password').fill(SECOND.password);
    await prompt.getByRole('button', { name: 'Sign in' }).click();
    await expect(page.locator('button.account-button')).toHaveText(new RegExp(`^${SECOND.email}`));

    // Forget asks first: Keep keeps, Forget forgets.
    await page.locator('button.account-button').click();
    await page.getByRole('button', { name: `Forget ${stack.devstack.pilot.email}` }).press('Enter');
    const question = page.getByRole('alertdialog', { name: `Forget ${stack.devstack.pilot.email}?` });
    await expect(question).toContainText(`Forget ${stack.devstack.pilot.email} on this computer?`);
    await expect(question.getByRole('button', { name: 'Keep' })).toBeFocused();
    await expectAccessible(page, 'the question before forgetting a pilot', EDGE_SIZES);
    await shoot(page, testInfo, 'home-forget');
    await page.keyboard.press('Enter');
    await expect(question).toHaveCount(0);
    await expect(page.locator('.menu-pick', { hasText: stack.devstack.pilot.email })).toBeVisible();
    await page.getByRole('button', { name: `Forget ${stack.devstack.pilot.email}` }).click();
    await question.getByRole('button', { name: 'Forget' }).click();
    await expect(page.locator('.menu-pick', { hasText: stack.devstack.pilot.email })).toHaveCount(0);
  });

  test('long e-mails are read whole in the top bar, the menu and the roster; the install path is one text', async ({ page, stack }, testInfo) => {
    const pilots = [LONG, VERY_LONG];
    for (const p of pilots) await stack.devstack.control('/user', { email: p.email, password: p.password });
    await stack.open(page);
    await signIn(page, VERY_LONG.email, VERY_LONG.password);
    await expect(page.getByRole('region', { name: 'Simulator' })).toBeVisible();
    await page.locator('button.account-button').click();
    await page.getByRole('button', { name: '＋ Add account' }).click();
    await signIn(page, LONG.email, LONG.password);
    await expect(page.locator('button.account-button')).toHaveText(new RegExp(`^${LONG.email}`));

    // The path is read as the one text it is, without a space where it is cut.
    const path = page.locator('.location-path');
    const installPath = await path.getAttribute('title');
    expect(installPath).toMatch(/\/simulators\/next$/);
    await expect(page.locator('.location')).toMatchAriaSnapshot(`- text: ${JSON.stringify(installPath)}`);

    for (const size of EDGE_SIZES) {
      await page.setViewportSize(size);
      // Room enough in the bar at both sizes: the active e-mail is not cut there.
      await expectWhole(page.locator('.account-email'), `the account button at ${size.width}x${size.height}`);
      await page.locator('button.account-button').click();
      await expectWhole(page.locator('.menu-email'), `the menu at ${size.width}x${size.height}`);
      for (const p of pilots) await expect(page.locator('.menu-pick', { hasText: p.email })).toBeVisible();
      await page.locator('button.account-button').click();
    }
    await page.locator('button.account-button').click();
    await expectAccessible(page, 'the menu with long e-mails', EDGE_SIZES);
    await shoot(page, testInfo, 'home-long-emails');

    await page.getByRole('button', { name: 'Sign out' }).click();
    await expect(page.getByRole('heading', { name: 'Choose a pilot' })).toBeVisible();
    for (const size of EDGE_SIZES) {
      await page.setViewportSize(size);
      await expectWhole(page.locator('.pick-email'), `the roster at ${size.width}x${size.height}`);
      for (const p of pilots) await expect(page.getByRole('button', { name: new RegExp(`^${p.email.replace(/[.]/g, '\\.')}`) })).toBeVisible();
    }
    await expectAccessible(page, 'the roster with long e-mails', EDGE_SIZES);
  });

  test('a notice stays on its screen: the reset link is not news on home', async ({ page, stack }) => {
    await stack.open(page);
    await page.getByRole('button', { name: 'Forgot password?' }).click();
    await page.getByLabel('Email').fill(stack.devstack.pilot.email);
    await page.getByRole('button', { name: 'Send reset link' }).click();
    await expect(page.locator('.line-info')).toHaveText('If that email has an account, a reset link is on its way.');
    await signIn(page, stack.devstack.pilot.email, stack.devstack.pilot.password);
    await expect(page.getByRole('region', { name: 'Simulator' })).toBeVisible();
    await expect(page.locator('.line-info')).toHaveCount(0);
  });
});

test.describe('an installation heard, and a second Play', () => {
  test.use({ packagePadding: 10_000_000, holdGame: true });
  test.describe.configure({ timeout: 120_000 });

  test('the live region says the start, the quarters and the end; the bar has a text value', async ({ page, stack }, testInfo) => {
    await recordAnnouncements(page);
    await stack.devstack.control('/package-fault', { stall_after: 7_000_000 });
    await signInAsPilot(page, stack);
    await expect(primaryButton(page)).toHaveText(/^Install Veltaris · (\d+\u00a0MB|under\u00a01\u00a0MB) · needs \d+\u00a0MB free$/);
    await expect(primaryButton(page)).toBeFocused();
    await primaryButton(page).click();
    const bar = page.getByRole('progressbar', { name: 'Veltaris installation' });
    await expect(bar).toHaveAttribute('aria-valuetext', /^\d+%( · .+)?$/);
    await expect(page.locator('.bar-rate')).toHaveText('Waiting for the server…', { timeout: 15_000 });
    await expectAccessible(page, 'home while waiting for the server', EDGE_SIZES);
    await stack.devstack.control('/release-stalls');
    await expect(primaryButton(page)).toHaveText('Play Veltaris', { timeout: 30_000 });
    await expect(primaryButton(page)).toBeFocused();

    await primaryButton(page).click();
    await expect(primaryButton(page)).toHaveText('Playing…');
    await primaryButton(page).click();
    const running = page.getByRole('region', { name: 'Veltaris is running' });
    await expect(running).toContainText('Veltaris is already running.');
    await expectAccessible(page, 'a second Play while the game runs', EDGE_SIZES);
    await shoot(page, testInfo, 'home-already-running');
    await running.getByRole('button', { name: "Don't start another" }).click();
    await expect(running).toHaveCount(0);
    expect(await gamePids(stack)).toHaveLength(1);

    // On purpose, a second copy: "Playing…" lasts until the last copy has quit.
    await primaryButton(page).click();
    await running.getByRole('button', { name: 'Start another copy' }).click();
    await expect.poll(() => gamePids(stack).then((p) => p.length), { message: 'two copies run' }).toBe(2);
    await expect(primaryButton(page)).toHaveText('Playing…');
    process.kill((await gamePids(stack))[0], 'SIGTERM');
    await expect.poll(() => gamePids(stack).then((p) => p.length), { message: 'one copy quit' }).toBe(1);
    // Time for the launcher to tell the page of the copy that quit; the other one still runs.
    await page.waitForTimeout(1_500);
    await expect(primaryButton(page)).toHaveText('Playing…');
    await stack.quitGame();
    await expect(primaryButton(page)).toHaveText('Play Veltaris', { timeout: 15_000 });

    const heard = await announcements(page);
    const expected = ['Installing Veltaris…', 'Downloading 25%', 'Downloading 50%', 'Waiting for the server…', 'Veltaris is installed.', 'Playing…', 'Veltaris has closed.'];
    expect(heard.filter((t) => expected.includes(t)), heard.join(' | ')).toEqual(expected);
  });
});
