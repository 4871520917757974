// Accessibility of every screen and state, measured by axe-core (contrast included) at the
// window's default size and at its minimum, with where the keyboard focus goes after each
// change of screen or form mode, the sign-in form's fit at the minimum size, and the "＋"
// glyph from the page's own font.

import type { Locator, Page } from '@playwright/test';
import {
  test,
  expect,
  expectAccessible,
  expectFocusOnControl,
  gameMenuItem,
  signIn,
  signInAsPilot,
  primaryButton,
  errorHeadline,
  infoLine,
  playWithARefusedSession,
} from './fixtures';

const SECOND = { email: 'wing@veltaris.example', password: 'second-pilot-pass' };

/** Every dialog is checked at each of these: the window's minimum, its default size and a large window. */
const DIALOG_SIZES = [
  { width: 820, height: 560 },
  { width: 920, height: 640 },
  { width: 1600, height: 1000 },
] as const;
/** axe-core runs on every dialog at the smallest and the largest window. */
const DIALOG_AXE_SIZES = [DIALOG_SIZES[0], DIALOG_SIZES[2]] as const;

/**
 * The dialog lies whole inside the window, its top edge and its title below the top bar and
 * nothing drawn over the title; every button of it can be reached (scrolled to, it is whole
 * in view and is what a click there hits).
 */
async function expectDialogInView(dialog: Locator, title: Locator, where: string) {
  await expect(dialog, `${where}: the dialog in view`).toBeInViewport({ ratio: 1 });
  const placed = await dialog.evaluate((d, t) => {
    const bar = document.querySelector('header.topbar')?.getBoundingClientRect().bottom ?? 0;
    const box = d.getBoundingClientRect();
    const head = t!.getBoundingClientRect();
    const hit = document.elementFromPoint(head.left + Math.min(8, head.width / 2), head.top + head.height / 2);
    return { belowBar: box.top >= bar - 0.5, titleBelowBar: head.top >= bar - 0.5, titleOnTop: hit !== null && d.contains(hit) };
  }, await title.elementHandle());
  expect(placed, `${where}: the top edge and the title below the top bar, the title on top`).toEqual({ belowBar: true, titleBelowBar: true, titleOnTop: true });
  const buttons = dialog.getByRole('button');
  for (let i = 0; i < (await buttons.count()); i++) {
    const b = buttons.nth(i);
    await b.scrollIntoViewIfNeeded();
    await expect(b, `${where}: button ${i + 1} reachable`).toBeInViewport({ ratio: 1 });
    const onTop = await b.evaluate((el) => {
      const r = el.getBoundingClientRect();
      const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
      return hit !== null && (hit === el || el.contains(hit));
    });
    expect(onTop, `${where}: button ${i + 1} is what a click there hits`).toBe(true);
  }
}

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

    // Paused: the kept bytes, Discard and Resume.
    await page.getByRole('region', { name: 'Simulator' }).getByRole('button', { name: 'Pause installation' }).click();
    await expect(primaryButton(page)).toHaveText(/^Resume/);
    await expectAccessible(page, 'home with a paused download');
    // The package no longer stalls: Resume runs to the end.
    await stack.devstack.control('/package-fault', {});
    await primaryButton(page).click();
    await expect(page.getByRole('progressbar', { name: 'Veltaris installation' })).toBeVisible();

    await stack.devstack.control('/release-stalls');
    await expect(primaryButton(page)).toHaveText('Play Veltaris', { timeout: 30_000 });
    await expectFocusOnControl(page);
    await expectAccessible(page, 'home ready to play');

    // A newer release on offer: the update button and its release notes.
    await stack.devstack.control('/release', { version: '2.5.0' });
    await page.reload();
    await expect(primaryButton(page)).toHaveText(/^Update to 2\.5\.0 · /);
    await expectAccessible(page, 'home with an update on offer');
    await stack.devstack.control('/release', { version: '2.4.0' });
    await page.reload();
    await expect(primaryButton(page)).toHaveText('Play Veltaris');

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

  test('every dialog: in view at every size, below the top bar, and accessible', async ({ page, stack }) => {
    // An installed game (the uninstall question) and a second pilot (the forget question).
    await signInAsPilot(page, stack);
    await primaryButton(page).click();
    await expect(primaryButton(page)).toHaveText('Play Veltaris', { timeout: 30_000 });
    await stack.devstack.control('/user', { email: SECOND.email, password: SECOND.password });
    const account = page.locator('button.account-button');
    await account.click();
    await page.getByRole('button', { name: '＋ Add account' }).click();
    await signIn(page, SECOND.email, SECOND.password);
    await expect(account).toHaveText(new RegExp(`^${SECOND.email.replace(/\./g, '\\.')}`));

    const forgetName = `Forget ${stack.devstack.pilot.email}`;
    const dialogs: { name: string; open: () => Promise<void>; dialog: Locator; title: Locator }[] = [
      {
        name: 'Settings',
        open: async () => {
          await account.click();
          await page.getByRole('button', { name: 'Settings…' }).click();
        },
        dialog: page.getByRole('dialog', { name: 'Settings' }),
        title: page.getByRole('dialog', { name: 'Settings' }).getByRole('heading', { name: 'Settings' }),
      },
      {
        // Its tallest form: a refused field says why beside itself.
        name: 'Settings with a refused field',
        open: async () => {
          await account.click();
          await page.getByRole('button', { name: 'Settings…' }).click();
          const settings = page.getByRole('dialog', { name: 'Settings' });
          await settings.getByLabel('Limit download speed (MB/s, empty for off)').fill('abc');
          await settings.getByRole('button', { name: 'Save' }).click();
          await expect(settings.locator('#settings-limit-error')).not.toBeEmpty();
        },
        dialog: page.getByRole('dialog', { name: 'Settings' }),
        title: page.getByRole('dialog', { name: 'Settings' }).getByRole('heading', { name: 'Settings' }),
      },
      {
        name: 'the uninstall question',
        open: async () => (await gameMenuItem(page, 'Uninstall…')).click(),
        dialog: page.getByRole('alertdialog', { name: 'Uninstall Veltaris?' }),
        title: page.getByRole('alertdialog', { name: 'Uninstall Veltaris?' }).getByRole('heading', { name: 'Uninstall Veltaris?' }),
      },
      {
        name: 'the forget question',
        open: async () => {
          await account.click();
          await page.getByRole('button', { name: forgetName }).click();
        },
        dialog: page.getByRole('alertdialog', { name: `${forgetName}?` }),
        title: page.getByRole('alertdialog', { name: `${forgetName}?` }).locator('.dialog-title'),
      },
      {
        // The launcher starts again and the service no longer takes the saved sign-in: Play
        // asks for the password on the home screen.
        name: 'the home-screen password prompt',
        open: async () => {
          await playWithARefusedSession(page, stack);
        },
        dialog: page.getByRole('dialog', { name: 'Sign in again' }),
        title: page.getByRole('dialog', { name: 'Sign in again' }).getByRole('heading', { name: 'Sign in again' }),
      },
    ];
    for (const d of dialogs) {
      await page.setViewportSize(DIALOG_SIZES[1]);
      await d.open();
      await expect(d.dialog, d.name).toBeVisible();
      for (const size of DIALOG_SIZES) {
        await page.setViewportSize(size);
        await expectDialogInView(d.dialog, d.title, `${d.name} at ${size.width}x${size.height}`);
      }
      await expectAccessible(page, d.name, DIALOG_AXE_SIZES);
      await page.keyboard.press('Escape');
      await expect(d.dialog, `${d.name} closes with Escape`).toHaveCount(0);
    }
  });
});
