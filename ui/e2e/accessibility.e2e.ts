// Accessibility of every screen and state, measured by axe-core (contrast included) at the
// window's default size and at its minimum, with where the keyboard focus goes after each
// change of screen or form mode, the sign-in form's fit at the minimum size, and the "＋"
// glyph from the page's own font.

import type { Page } from '@playwright/test';
import {
  test,
  expect,
  expectAccessible,
  expectFocusOnControl,
  signIn,
  primaryButton,
  errorHeadline,
  infoLine,
} from './fixtures';

const SECOND = { email: 'wing@veltaris.example', password: 'second-pilot-pass' };

/** WCAG contrast ratio of the element's text against its own background colour. */
async function ownContrast(page: Page, selector: string): Promise<number> {
  return page.evaluate((sel) => {
    const el = document.querySelector(sel)!;
    const style = getComputedStyle(el);
    const rgb = (c: string) => c.match(/[\d.]+/g)!.slice(0, 3).map(Number);
    const lum = (c: number[]) => {
      const [r, g, b] = c.map((v) => {
        const s = v / 255;
        return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
      });
      return 0.2126 * r + 0.7152 * g + 0.0722 * b;
    };
    const a = lum(rgb(style.color));
    const b = lum(rgb(style.backgroundColor));
    return (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05);
  }, selector);
}

test.describe('accessibility', () => {
  test.use({ packagePadding: 10_000_000 });
  // Long walks: axe-core runs twice (both sizes) at every state.
  test.describe.configure({ timeout: 300_000 });

  test('the sign-in screens: every mode, failures and the roster', async ({ page, stack }) => {
    await stack.open(page);
    await expect(page.getByLabel('Email')).toBeFocused();
    await expect(page.getByRole('heading', { level: 1, name: 'Sign in' })).toBeVisible();
    await expectAccessible(page, 'the sign-in form');

    await page.getByRole('button', { name: 'Forgot password?' }).click();
    await expect(page.getByRole('heading', { level: 1, name: 'Reset password' })).toBeVisible();
    await expectFocusOnControl(page, 'Email');
    await page.getByLabel('Email').fill(stack.devstack.pilot.email);
    await page.getByRole('button', { name: 'Send reset link' }).click();
    await expect(infoLine(page)).toHaveText('If that email has an account, a reset link is on its way.');
    await expectFocusOnControl(page, 'Email');

    // A failure with its headline (it replaces the reset notice): at the minimum size the
    // form still fits the window without a scrollbar.
    await stack.devstack.control('/auth-fault', { route: 'password', status: 503, body: '{}' });
    await signIn(page, stack.devstack.pilot.email, stack.devstack.pilot.password);
    await expect(errorHeadline(page)).toHaveText('The Veltaris servers ran into a problem. Try again in a few minutes.');
    await expect(page.locator('.failure-detail')).toHaveText('Authentication failed (503).');
    await expect(infoLine(page)).toHaveCount(0);
    await expectAccessible(page, 'the sign-in form with a failure');
    await page.setViewportSize({ width: 820, height: 560 });
    const main = page.getByRole('main');
    expect(await main.evaluate((m) => m.scrollHeight - m.clientHeight), 'the form scrolls at 820x560').toBeLessThanOrEqual(0);
    await page.setViewportSize({ width: 920, height: 640 });

    await page.getByRole('button', { name: 'Create account' }).click();
    await expect(page.getByRole('heading', { level: 1, name: 'Create account' })).toBeVisible();
    await expectFocusOnControl(page, 'Email');
    await expectAccessible(page, 'the create-account form');

    // Two remembered pilots, one of them needing the password: the roster and its prompt.
    await page.getByRole('button', { name: 'Sign in' }).click();
    await stack.devstack.control('/user', { email: SECOND.email, password: SECOND.password });
    await signIn(page, SECOND.email, SECOND.password, { remember: false });
    await expect(page.getByRole('region', { name: 'Simulator' })).toBeVisible();
    await expectFocusOnControl(page);
    await page.locator('button.account-button').click();
    await page.getByRole('button', { name: '＋ Add account' }).click();
    await expect(page.getByRole('heading', { level: 1, name: 'Sign in' })).toBeVisible();
    await expectFocusOnControl(page, 'Email');
    await expectAccessible(page, 'the add-account form');
    await signIn(page, stack.devstack.pilot.email, stack.devstack.pilot.password);
    await page.locator('button.account-button').click();
    await page.getByRole('button', { name: 'Sign out' }).click();
    const roster = page.getByRole('main', { name: 'Choose a pilot' });
    await expect(roster).toBeVisible();
    await expectFocusOnControl(page, new RegExp(`^${stack.devstack.pilot.email.replace('.', '\\.')}|^${SECOND.email.replace(/\./g, '\\.')}`));
    await expectAccessible(page, 'the roster');

    await roster.getByRole('button', { name: new RegExp(`^${SECOND.email.replace(/\./g, '\\.')}`) }).click();
    await expect(roster.getByPlaceholder('Password')).toBeFocused();
    await expectAccessible(page, 'the roster with a password prompt');
  });

  test('the home screen: every state of the panel, the menu and a failure', async ({ page, stack }) => {
    await stack.devstack.control('/manifest', { status: 503, body: '{"error":"maintenance"}' });
    await stack.open(page);
    await signIn(page, stack.devstack.pilot.email, stack.devstack.pilot.password);
    await expect(page.getByRole('button', { name: 'Retry release check' })).toBeVisible();
    await expectFocusOnControl(page);
    await expectAccessible(page, 'home with a failed release check');

    await stack.devstack.control('/manifest', { unavailable: true });
    await page.getByRole('button', { name: 'Retry release check' }).click();
    await expect(primaryButton(page)).toHaveText('Not available');
    await expectAccessible(page, 'home with an unavailable release');

    await stack.devstack.control('/manifest', { reset: true });
    await page.reload();
    await expect(primaryButton(page)).toBeEnabled();
    await expectAccessible(page, 'home ready to install');
    // The install path is cut in the middle: its last folders stay in view, the whole path is
    // the tooltip and what assistive technology reads; the drawn parts join to the path.
    const path = page.locator('.location-path');
    const full = (await path.getAttribute('title'))!;
    await expect(path).toHaveText(full);
    await expect(path).toHaveAttribute('aria-hidden', 'true');
    await expect(page.locator('.location .location-path-whole')).toHaveText(full);
    // The last folder is a box of its own; the one before it follows the head.
    await expect(path.locator('.location-path-mid')).toHaveText(/^\/[^/]+$/);
    await expect(path.locator('.location-path-tail')).toHaveText(/^\/[^/]+$/);
    for (const size of [{ width: 920, height: 640 }, { width: 820, height: 560 }, { width: 1280, height: 800 }]) {
      await page.setViewportSize(size);
      const tail = await path.locator('.location-path-tail').evaluate((t) => {
        const box = t.getBoundingClientRect();
        const outer = t.closest('.location-path')!.getBoundingClientRect();
        const head = t.parentElement!.querySelector<HTMLElement>('.location-path-head')!;
        // The cut head shows as many characters as fit before its ellipsis: what is left of
        // its box after them is the gap before the tail, and it must be under half a character.
        const char = box.width / t.textContent!.length;
        const probe = document.createElement('span');
        probe.textContent = '…';
        head.parentElement!.append(probe);
        const ellipsis = probe.getBoundingClientRect().width;
        probe.remove();
        const width = head.getBoundingClientRect().width;
        const shown = Math.floor((width - ellipsis) / char + 1e-6);
        const left = width - (shown * char + ellipsis);
        return {
          inside: box.right <= outer.right + 0.5,
          cut: t.scrollWidth > t.clientWidth,
          headCut: head.scrollWidth > head.clientWidth,
          headInside: head.getBoundingClientRect().right <= (t.parentElement!.querySelector('.location-path-mid') ?? t).getBoundingClientRect().left + 0.5,
          gap: left >= char / 2,
        };
      });
      expect(tail, `the path's last folders at ${size.width}x${size.height}`).toEqual({ inside: true, cut: false, headCut: true, headInside: true, gap: false });
    }
    await page.setViewportSize({ width: 920, height: 640 });

    await page.locator('button.account-button').click();
    await expect(page.getByRole('group', { name: 'Pilots' })).toBeVisible();
    await expectAccessible(page, 'home with the account menu open');
    await page.locator('button.account-button').click();

    // A failure with its headline and Retry.
    await stack.devstack.control('/package-fault', { cut_after: 4096 });
    await primaryButton(page).click();
    await expect(errorHeadline(page)).toBeVisible();
    await expectAccessible(page, 'home with a failed installation');

    // Installing: everything locked, the focus stays in the screen, never on the body.
    await stack.devstack.control('/package-fault', { stall_after: 7_000_000 });
    await primaryButton(page).click();
    await expect(page.getByRole('progressbar', { name: 'Veltaris installation' })).toBeVisible();
    await expect(page.locator('body')).not.toBeFocused();
    await expect(page.locator(':focus')).toHaveCount(1);
    await expectAccessible(page, 'home while installing');

    await stack.devstack.control('/release-stalls');
    await expect(primaryButton(page)).toHaveText('Play Veltaris');
    await expectFocusOnControl(page);
    await expectAccessible(page, 'home ready to play');

    // The Play button's white label is large text (14 pt bold) and keeps its contrast under
    // the pointer too: at least 4.5:1 at rest, at least the 3:1 of large text on the lighter red.
    await page.mouse.move(0, 0);
    await expect(primaryButton(page)).toHaveCSS('background-color', 'rgb(200, 65, 46)');
    expect(await ownContrast(page, 'button.play')).toBeGreaterThanOrEqual(4.5);
    await expect(primaryButton(page)).toHaveCSS('font-weight', '700');
    expect(parseFloat(await primaryButton(page).evaluate((b) => getComputedStyle(b).fontSize))).toBeGreaterThanOrEqual(18.66);
    await primaryButton(page).hover();
    await expect(primaryButton(page)).toHaveCSS('background-color', 'rgb(219, 73, 52)');
    await expect(primaryButton(page)).toHaveCSS('color', 'rgb(255, 255, 255)');
    expect(await ownContrast(page, 'button.play')).toBeGreaterThanOrEqual(3);
  });

  test('"＋" is drawn from the page\'s own font', async ({ page, stack }) => {
    await stack.open(page);
    await stack.devstack.control('/user', { email: SECOND.email, password: SECOND.password });
    await signIn(page, SECOND.email, SECOND.password);
    await page.locator('button.account-button').click();
    await expect(page.getByRole('button', { name: '＋ Add account' })).toBeVisible();
    const loaded = await page.evaluate(async () => {
      await document.fonts.ready;
      return [...document.fonts].filter((f) => f.family.replace(/"/g, '') === 'Veltaris Symbols').map((f) => f.status);
    });
    expect(loaded).toEqual(['loaded']);
    expect(await page.evaluate(() => document.fonts.check('14px "Veltaris Symbols"', '＋'))).toBe(true);
  });
});
