// The launcher's own update at start, against the real updater of veltaris-bridge: a newer
// portable launcher packed and signed by scripts/release and offered by the demo update
// feed. Signed with the build's development key it is installed and the launcher restarts;
// signed with any other key it is refused and the pilot goes on with the running version.

import { execFile } from 'node:child_process';
import { readFile, readdir } from 'node:fs/promises';
import { join } from 'node:path';
import { promisify } from 'node:util';
import { test as base, expect, expectAccessible, signIn, infoLine } from './fixtures';
import { LAUNCHER_VERSION, offerArgs, withRelease, type Release } from './launcher-release';
import { buildFile, buildSetting } from './processes';

const run = promisify(execFile);
const VERSION = LAUNCHER_VERSION;

const test = base.extend<{ signedBy: 'build key' | 'another key'; hold: boolean; release: Release }>({
  signedBy: ['build key', { option: true }],
  // The update server holds the new launcher's first byte until the test lets it go.
  hold: [false, { option: true }],
  release: async ({ signedBy }, use) =>
    withRelease(use, async (work) => {
      if (signedBy === 'build key') return buildFile('devkeys', 'minisign.key');
      const key = join(work, 'other.key');
      await run('minisign', ['-G', '-f', '-W', '-p', join(work, 'other.pub'), '-s', key]);
      return key;
    }),
  devstackArgs: async ({ release, hold }, use) => use([...offerArgs(release), ...(hold ? ['--launcher-hold'] : [])]),
});

/** The download site's name the page was built with (the page's own default when unset). */
function downloadSite(): string {
  return buildSetting('VELTARIS_DOWNLOAD_SITE_NAME') || 'veltaris.example';
}

/** Records every text the update screen's label shows, from the first render on. */
async function recordUpdateTexts(page: import('@playwright/test').Page) {
  await page.addInitScript(() => {
    const seen: string[] = [];
    (window as unknown as { __updateTexts: string[] }).__updateTexts = seen;
    new MutationObserver(() => {
      const text = document.querySelector('.update .bar-label')?.textContent;
      if (text && seen[seen.length - 1] !== text) seen.push(text);
    }).observe(document, { subtree: true, childList: true, characterData: true });
  });
  return () => page.evaluate(() => (window as unknown as { __updateTexts: string[] }).__updateTexts);
}

test.describe('launcher self-update', () => {
  test.describe('signed with the build key', () => {
    test.use({ hold: true });

    test('a signed newer launcher is installed with a rising percent, then the launcher restarts', async ({ page, stack }) => {
      const texts = await recordUpdateTexts(page);
      await stack.open(page);

      const screen = page.getByRole('main', { name: 'Launcher update' });
      await expect(screen.getByRole('img', { name: 'Veltaris Simulator' })).toBeVisible();
      // The screen shows the update began before a byte of it arrives, however fast the
      // machine; then the release comes in over about two seconds.
      await expect(screen.locator('.bar-label')).toHaveText(`Updating launcher to ${VERSION}…`);
      await stack.devstack.control('/release-stalls');
      await expect(screen.locator('.bar-label')).toHaveText('Restarting…');
      await stack.bridge.proc.waitForLine(/^RESTART$/);
      await expectAccessible(page, 'the update screen');
      // The page goes no further: no sign-in form behind the update screen.
      await expect(page.getByLabel('Email')).toHaveCount(0);

      const seen = await texts();
      expect(seen[0]).toBe(`Updating launcher to ${VERSION}…`);
      expect(seen[seen.length - 1]).toBe('Restarting…');
      const percents = seen.slice(1, -1).map((t) => {
        const m = /^Updating launcher to 1\.2\.0… (\d+)%$/.exec(t);
        expect(m, `update text "${t}"`).not.toBeNull();
        return Number(m![1]);
      });
      expect(percents.length, `percents ${percents.join(', ')}`).toBeGreaterThanOrEqual(3);
      expect(percents).toEqual([...percents].sort((a, b) => a - b));
      expect(percents[0]).toBeLessThan(50);
      expect(percents[percents.length - 1]).toBe(100);

      // The portable folder now holds the new launcher, still marked as updatable.
      expect(await readFile(join(stack.installUnit, 'VERSION'), 'utf8')).toBe(`${VERSION}\n`);
      expect(await readdir(stack.installUnit)).toEqual(
        expect.arrayContaining(['.veltaris-portable', 'veltaris-launcher', 'resources.bin']),
      );
    });
  });

  test.describe('signed with another key', () => {
    test.use({ signedBy: 'another key' });

    test('is refused: the sign-in screen names the version and the pilot goes on', async ({ page, stack }) => {
      await stack.open(page);
      // A failure, with the updater's own reason.
      const sentence = new RegExp(
        `^Launcher update to ${VERSION.replace(/\./g, '\\.')} couldn't be applied \\((?!unknown error\\)).+\\)\\. ` +
          `Continuing with the current version — reinstall from ${downloadSite().replace(/\./g, '\\.')} to update\\.$`,
      );
      const failure = page.locator('.update-failure').getByRole('alert');
      await expect(failure).toHaveText(sentence);
      await expect(infoLine(page)).toHaveCount(0);
      await expect(page.getByLabel('Email')).toBeVisible();
      expect(stack.bridge.proc.lines).not.toContain('RESTART');
      expect(await readFile(join(stack.installUnit, 'VERSION'), 'utf8')).toBe('1.1.0\n');

      // The running launcher works as usual; the sentence belongs to the screen it was shown on.
      await signIn(page, stack.devstack.pilot.email, stack.devstack.pilot.password);
      await expect(page.getByRole('region', { name: 'Simulator' })).toBeVisible();
      await expect(failure).toHaveCount(0);
    });
  });
});
