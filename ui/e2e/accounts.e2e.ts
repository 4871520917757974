// The sign-in screens and the account actions against the real native side and the demo
// auth service: sign in, create account, reset link, the roster with its password prompt,
// adding, forgetting and signing out, and how failures reach the pilot.

import type { Page } from '@playwright/test';
import { test, expect, signIn, signInAsPilot, errorLine, infoLine, readSettings, type Stack } from './fixtures';

const SECOND = { email: 'wing@veltaris.example', password: 'second-pilot-pass' };

function submit(page: Page, name: string) {
  return page.locator('form').getByRole('button', { name, exact: true });
}

function roster(page: Page) {
  return page.getByRole('main', { name: 'Choose a pilot' });
}

function accountButton(page: Page, email: string) {
  return page.locator('button.account-button', { hasText: email });
}

function menu(page: Page) {
  return page.getByRole('group', { name: 'Pilots' });
}

/** Matches an accessible name that begins with the text. */
function startsWith(text: string): RegExp {
  return new RegExp(`^${text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}`);
}

function accountEmails(settings: Record<string, unknown>): string[] {
  return (settings.accounts as Array<{ email: string }>).map((a) => a.email);
}

/** The demo pilot and a second pilot, both remembered; the second one active. */
async function twoPilots(page: Page, stack: Stack) {
  await stack.devstack.control('/user', { ...SECOND, confirmed: true });
  await signInAsPilot(page, stack);
  await accountButton(page, stack.devstack.pilot.email).click();
  await menu(page).getByRole('button', { name: '＋ Add account' }).click();
  await signIn(page, SECOND.email, SECOND.password);
  await expect(accountButton(page, SECOND.email)).toBeVisible();
}

test.describe('sign-in form', () => {
  test('the demo pilot signs in; the state survives a new page load', async ({ page, stack }) => {
    await stack.open(page);
    await expect(page.getByLabel('Email')).toBeFocused();
    await expect(page.getByText('Stays signed in — anyone on this device can launch it.')).toBeVisible();
    await signIn(page, stack.devstack.pilot.email, stack.devstack.pilot.password);
    await expect(accountButton(page, stack.devstack.pilot.email)).toBeVisible();
    await expect(errorLine(page)).toHaveCount(0);

    const settings = await readSettings(stack);
    expect(settings.active_email).toBe(stack.devstack.pilot.email);
    expect(accountEmails(settings)).toEqual([stack.devstack.pilot.email]);

    await page.reload();
    await expect(accountButton(page, stack.devstack.pilot.email)).toBeVisible();
  });

  const failures = [
    {
      name: 'a wrong password',
      fault: null,
      password: 'not-the-password',
      sentence: 'Invalid login credentials',
    },
    {
      // The auth service's own words reach the pilot as plain text, never as markup.
      name: 'a refusal whose words contain markup',
      fault: { route: 'password', status: 400, body: JSON.stringify({ error_description: '<b>Locked</b> <img src="x" onerror="window.__injected = 1">' }) },
      password: null,
      sentence: '<b>Locked</b> <img src="x" onerror="window.__injected = 1">',
    },
  ];
  for (const f of failures) {
    test(`sign in fails: ${f.name}`, async ({ page, stack }) => {
      if (f.fault) await stack.devstack.control('/auth-fault', f.fault);
      await stack.open(page);
      await signIn(page, stack.devstack.pilot.email, f.password ?? stack.devstack.pilot.password);
      await expect(errorLine(page)).toHaveText(f.sentence);
      await expect(errorLine(page).locator('*')).toHaveCount(0);
      expect(await page.evaluate(() => (window as unknown as { __injected?: number }).__injected)).toBeUndefined();
      // Still on the form, e-mail kept, ready for another try.
      await expect(page.getByLabel('Email')).toHaveValue(stack.devstack.pilot.email);
      await expect(submit(page, 'Sign in')).toBeEnabled();
    });
  }

  test('create account with e-mail confirmation: info sentence, back to sign-in mode', async ({ page, stack }) => {
    await stack.devstack.control('/signups', { confirm: true });
    await stack.open(page);
    await page.getByRole('button', { name: 'Create account' }).click();
    await page.getByLabel('Email').fill('new.pilot@veltaris.example');
    await page.getByLabel('Password', { exact: true }).fill('brand-new-pass');
    await submit(page, 'Create account').click();

    await expect(infoLine(page)).toHaveText('Account created. Check your email to confirm it, then sign in.');
    await expect(submit(page, 'Sign in')).toBeVisible();
    await expect(page.getByLabel('Email')).toHaveValue('new.pilot@veltaris.example');
    await expect(errorLine(page)).toHaveCount(0);

    // Until confirmed, the service refuses the new account.
    await page.getByLabel('Password', { exact: true }).fill('brand-new-pass');
    await submit(page, 'Sign in').click();
    await expect(errorLine(page)).toHaveText('Email not confirmed');
  });

  test('create account without confirmation signs the new pilot in', async ({ page, stack }) => {
    await stack.open(page);
    await page.getByRole('button', { name: 'Create account' }).click();
    await page.getByLabel('Email').fill('  fresh@veltaris.example ');
    await page.getByLabel('Password', { exact: true }).fill('fresh-pilot-pass');
    await submit(page, 'Create account').click();
    await expect(accountButton(page, 'fresh@veltaris.example')).toBeVisible();
    expect((await readSettings(stack)).active_email).toBe('fresh@veltaris.example');
  });

  test('reset link: info sentence and back to sign-in mode', async ({ page, stack }) => {
    await stack.open(page);
    await page.getByRole('button', { name: 'Forgot password?' }).click();
    await expect(page.getByLabel('Password', { exact: true })).toHaveCount(0);
    await page.getByLabel('Email').fill(stack.devstack.pilot.email);
    await submit(page, 'Send reset link').click();
    await expect(infoLine(page)).toHaveText('If that email has an account, a reset link is on its way.');
    await expect(submit(page, 'Sign in')).toBeVisible();
    await expect(errorLine(page)).toHaveCount(0);
  });
});

test.describe('remembered pilots', () => {
  test('an account kept without its password asks for it after a restart; Cancel closes the prompt', async ({ page, stack }) => {
    await signInAsPilot(page, stack, { remember: false });
    const pilot = stack.devstack.pilot;

    await stack.restartBridge();
    await stack.open(page);
    await expect(roster(page)).toBeVisible();
    const row = roster(page).getByRole('button', { name: startsWith(pilot.email) });
    await expect(row).toContainText('Password required');

    await row.click();
    const prompt = page.getByRole('form', { name: `Password for ${pilot.email}` });
    await expect(prompt).toBeVisible();
    await expect(prompt.getByPlaceholder('Password')).toBeFocused();
    await expect(errorLine(page)).toHaveCount(0);

    await prompt.getByPlaceholder('Password').fill('typed-then-cancelled');
    await prompt.getByRole('button', { name: 'Cancel' }).click();
    await expect(prompt).toHaveCount(0);
    await expect(row).toContainText('Password required');

    // The prompt opens empty again; a wrong password is an error, the right one signs in.
    await row.click();
    await expect(prompt.getByPlaceholder('Password')).toHaveValue('');
    await prompt.getByPlaceholder('Password').fill('wrong-password');
    await prompt.getByRole('button', { name: 'Sign in' }).click();
    await expect(errorLine(page)).toHaveText('Invalid login credentials');
    await prompt.getByPlaceholder('Password').fill(pilot.password);
    await prompt.getByRole('button', { name: 'Sign in' }).click();
    await expect(accountButton(page, pilot.email)).toBeVisible();
  });

  test('add another account from the roster and go back; add account from the menu and cancel', async ({ page, stack }) => {
    const pilot = stack.devstack.pilot;
    await signInAsPilot(page, stack);

    // From the home screen: the form with "Cancel" back home.
    await accountButton(page, pilot.email).click();
    await menu(page).getByRole('button', { name: '＋ Add account' }).click();
    await expect(page.getByLabel('Email')).toHaveValue('');
    await expect(page.getByRole('button', { name: 'Back to pilots' })).toHaveCount(0);
    await page.getByRole('button', { name: 'Cancel', exact: true }).click();
    await expect(accountButton(page, pilot.email)).toBeVisible();

    // Signed out, the roster: "＋ Add another account" and "Back to pilots".
    await accountButton(page, pilot.email).click();
    await menu(page).getByRole('button', { name: 'Sign out' }).click();
    await expect(roster(page)).toBeVisible();
    await page.getByRole('button', { name: '＋ Add another account' }).click();
    await expect(page.getByLabel('Email')).toBeVisible();
    await page.getByRole('button', { name: 'Back to pilots' }).click();
    await expect(roster(page)).toBeVisible();
  });

  test('two pilots: switch from the menu, forget the other one', async ({ page, stack }) => {
    const pilot = stack.devstack.pilot;
    await twoPilots(page, stack);

    await accountButton(page, SECOND.email).click();
    await expect(menu(page).getByRole('button', { name: startsWith(SECOND.email) })).toContainText('Active');
    await expect(menu(page).getByRole('button', { name: `Forget ${SECOND.email}` })).toHaveCount(0);
    const other = menu(page).getByRole('button', { name: startsWith(pilot.email) });
    await expect(other).toContainText('Saved');

    // Switching back needs no password: the token is remembered.
    await other.click();
    await expect(accountButton(page, pilot.email)).toBeVisible();
    await expect(menu(page)).toHaveCount(0);

    await accountButton(page, pilot.email).click();
    await menu(page).getByRole('button', { name: `Forget ${SECOND.email}` }).click();
    // Nothing goes before the pilot says so.
    expect(accountEmails(await readSettings(stack))).toEqual([pilot.email, SECOND.email]);
    await page.getByRole('alertdialog', { name: `Forget ${SECOND.email}?` }).getByRole('button', { name: 'Forget' }).click();
    await expect(menu(page).getByRole('button', { name: startsWith(SECOND.email) })).toHaveCount(0);
    await expect(accountButton(page, pilot.email)).toBeVisible();
    expect(accountEmails(await readSettings(stack))).toEqual([pilot.email]);
  });

  test('sign out, then forget from the roster: back to an empty form', async ({ page, stack }) => {
    const pilot = stack.devstack.pilot;
    await signInAsPilot(page, stack);
    await accountButton(page, pilot.email).click();
    await menu(page).getByRole('button', { name: 'Sign out' }).click();

    await expect(roster(page)).toBeVisible();
    const row = roster(page).getByRole('button', { name: startsWith(pilot.email) });
    // A signed-out account keeps its place but needs its password again.
    await expect(row).toContainText('Password required');
    const settings = await readSettings(stack);
    expect(accountEmails(settings)).toEqual([pilot.email]);

    await roster(page).getByRole('button', { name: `Forget ${pilot.email}` }).click();
    await page.getByRole('alertdialog', { name: `Forget ${pilot.email}?` }).getByRole('button', { name: 'Forget' }).click();
    await expect(page.getByLabel('Email')).toBeVisible();
    await expect(page.getByRole('button', { name: 'Back to pilots' })).toHaveCount(0);
    expect(accountEmails(await readSettings(stack))).toEqual([]);
  });
});
