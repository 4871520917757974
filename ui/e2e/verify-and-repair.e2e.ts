// "Verify files" and "Repair" on the real native side: the launcher checks the installed
// game against the record it wrote at install (".veltaris-files.json" inside the game folder), finds a
// file changed and one deleted in the test's home, and Repair installs the release again.
// Pictures of each outcome for docs/screenshots:
//   VELTARIS_SCREENSHOTS_DIR=../docs/screenshots npm run e2e -- verify-and-repair
// (from ui/).

import { readFile, rm, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { test, expect, signInAsPilot, primaryButton, errorLine, infoLine, expectAccessible, gameMenuItem, shoot } from './fixtures';

test.use({ viewport: { width: 920, height: 640 }, reducedMotion: 'reduce' });

interface Listed {
  path: string;
  size: number;
  sha256: string;
}

test('Verify finds the game intact, then a changed and a deleted file, and Repair brings them back', async ({ page, stack }, testInfo) => {
  await signInAsPilot(page, stack);
  const panel = page.getByRole('region', { name: 'Simulator' });
  await primaryButton(page).click();
  await expect(primaryButton(page)).toHaveText('Play Veltaris');

  const root = join(stack.dataDir, 'simulators', 'next');
  const record = JSON.parse(await readFile(join(root, 'game', '.veltaris-files.json'), 'utf8')) as { files: Listed[] };
  const files = record.files;
  expect(files.length).toBeGreaterThanOrEqual(2);
  await (await gameMenuItem(page, 'Verify files')).click();
  await expect(infoLine(page)).toHaveText(`All ${files.length} files are intact.`);
  await expect(await gameMenuItem(page, 'Verify files')).toBeEnabled();
  await page.keyboard.press('Escape');
  await expect(page.getByRole('menu', { name: 'Game' })).toHaveCount(0);
  await expect(errorLine(page)).toHaveCount(0);
  await expectAccessible(page, 'files intact');
  await shoot(page, testInfo, 'home-verify-intact');

  // The pilot's disk loses one file and another one's bytes change.
  const [changed, deleted] = [...files].sort((a, b) => b.size - a.size);
  const original = await readFile(join(root, changed.path));
  const bent = Buffer.from(original);
  bent[0] ^= 0xff;
  await writeFile(join(root, changed.path), bent);
  await rm(join(root, deleted.path));

  await (await gameMenuItem(page, 'Verify files')).click();
  const notice = panel.getByRole('region', { name: 'File check' });
  await expect(notice.getByText('1 file differs and 1 is missing.')).toBeVisible();
  await expect(infoLine(page)).toHaveCount(0);
  await notice.getByText('Show the files').click();
  await expect(notice.getByRole('listitem')).toHaveText([changed.path, `${deleted.path} (missing)`]);
  await expectAccessible(page, 'files damaged');
  await shoot(page, testInfo, 'home-verify-damaged');
  // At the smallest window, with the list open, Repair is in view without scrolling, as are
  // the check's headline and the list's toggle; the same after the window is made that small.
  await page.setViewportSize({ width: 820, height: 560 });
  await page.locator('.content').evaluate((e) => e.scrollTo(0, 0));
  for (const shown of [notice.getByRole('button', { name: 'Repair' }), notice.getByText('1 file differs and 1 is missing.'), notice.getByText('Show the files')])
    await expect(shown).toBeInViewport({ ratio: 1 });
  await page.setViewportSize({ width: 920, height: 640 });

  // Repair: the release again through the installation (its bar and steps), then intact.
  await notice.getByRole('button', { name: 'Repair' }).click();
  await expect(infoLine(page)).toHaveText('Repair finished. Veltaris was installed again.');
  await expect(notice).toHaveCount(0);
  await expect(primaryButton(page)).toHaveText('Play Veltaris');
  expect(Buffer.compare(await readFile(join(root, changed.path)), original)).toBe(0);
  expect((await readFile(join(root, deleted.path))).length).toBe(deleted.size);
  await (await gameMenuItem(page, 'Verify files')).click();
  await expect(infoLine(page)).toHaveText(`All ${files.length} files are intact.`);

  // A game installed before records were kept: said plainly, with Repair.
  await rm(join(root, 'game', '.veltaris-files.json'));
  await (await gameMenuItem(page, 'Verify files')).click();
  await expect(notice.getByText('This installation has no record of its files to check against.')).toBeVisible();
  await expect(notice.getByRole('button', { name: 'Repair' })).toBeEnabled();
  await expectAccessible(page, 'no record of the files');
  await shoot(page, testInfo, 'home-verify-unrecorded');
  await notice.getByRole('button', { name: 'Repair' }).click();
  await expect(infoLine(page)).toHaveText('Repair finished. Veltaris was installed again.');
  await (await gameMenuItem(page, 'Verify files')).click();
  await expect(infoLine(page)).toHaveText(`All ${files.length} files are intact.`);
  await expect(errorLine(page)).toHaveCount(0);
});
