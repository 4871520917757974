// The main path on the real native side: sign in, install the release with a visibly
// moving progress bar, play, and the failures of installing on the error line.

import { readFile, stat } from 'node:fs/promises';
import { join } from 'node:path';
import { test, expect, signInAsPilot, primaryButton, errorLine, readSettings } from './fixtures';

// About 10 MB: the download reports progress every 2 MB, so the bar moves several times.
const PADDING = 10_000_000;
// Where the stalled download waits for the test: past the third progress report.
const STALL_AT = 7_000_000;

test.describe('install and play', () => {
  test.use({ packagePadding: PADDING });

  test('the demo pilot installs the release with a moving progress bar and starts the game', async ({ page, stack }) => {
    // Every value the bar takes, recorded from the first render on.
    await page.addInitScript(() => {
      const seen: string[] = [];
      (window as unknown as { __barValues: string[] }).__barValues = seen;
      new MutationObserver(() => {
        const bar = document.querySelector('[role="progressbar"][aria-label="Veltaris installation"]');
        const value = bar?.getAttribute('aria-valuenow');
        if (value && seen[seen.length - 1] !== value) seen.push(value);
      }).observe(document, { subtree: true, childList: true, attributes: true, characterData: true });
    });
    await stack.devstack.control('/package-fault', { stall_after: STALL_AT });

    await signInAsPilot(page, stack);
    const panel = page.getByRole('region', { name: 'Simulator' });
    await expect(panel.getByText('Not installed')).toBeVisible();
    await expect(panel.locator('.version', { hasText: 'Latest release' })).toContainText('2.4.0');
    const install = primaryButton(page);
    await expect(install).toHaveText(/^Install Veltaris · \d+ MB$/);
    await expect(install).toBeEnabled();

    await install.click();
    const bar = page.getByRole('progressbar', { name: 'Veltaris installation' });
    const label = panel.locator('.bar-label');
    // The download waits at STALL_AT: the bar stands part-way with its label.
    await expect(label).toHaveText(/^Downloading (\d+)% · \d+ MB \/ \d+ MB$/);
    await expect(primaryButton(page)).toHaveText('Installing Veltaris…');
    await expect(primaryButton(page)).toBeDisabled();
    await expect(page.getByRole('button', { name: stack.devstack.pilot.email })).toBeDisabled();
    await expect
      .poll(async () => Number(await bar.getAttribute('aria-valuenow')), { message: 'bar at the stall' })
      .toBeGreaterThanOrEqual(Math.floor(((STALL_AT - 2_100_000) / (PADDING + 2_000_000)) * 100));
    const standing = Number(await bar.getAttribute('aria-valuenow'));
    expect(standing).toBeLessThan(100);
    expect(await label.textContent()).toBe(
      `Downloading ${standing}% · ${(await label.textContent())!.split(' · ')[1]}`,
    );
    // The fill's width is the percent.
    const fillWidth = await bar.locator('.bar-fill').evaluate((el) => (el as HTMLElement).style.width);
    expect(fillWidth).toBe(`${standing}%`);

    await stack.devstack.control('/release-stalls');
    await expect(primaryButton(page)).toHaveText('Play Veltaris');
    await expect(primaryButton(page)).toBeEnabled();
    await expect(bar).toHaveCount(0);
    await expect(panel.locator('.version', { hasText: 'Installed' }).first()).toContainText('2.4.0');
    await expect(panel.getByText('Installed at')).toBeVisible();
    await expect(errorLine(page)).toHaveCount(0);

    // The bar rose step by step before it went away.
    const values = (await page.evaluate(() => (window as unknown as { __barValues: string[] }).__barValues)).map(Number);
    expect(values.length, `bar values ${values.join(', ')}`).toBeGreaterThanOrEqual(3);
    expect(values).toEqual([...values].sort((a, b) => a - b));
    expect(values[0]).toBeGreaterThan(0);
    expect(values[0]).toBeLessThan(50);

    const settings = await readSettings(stack);
    expect(settings.next).toMatchObject({ installed_version: '2.4.0', installed_shell_version: '2.4.0' });

    // Play: the sample game records what it was given.
    await primaryButton(page).click();
    const record = join(stack.dataDir, 'simulators', 'next', 'userdata', 'last-launch.txt');
    await expect
      .poll(async () => (await stat(record).catch(() => null)) !== null, { message: 'the game wrote its record' })
      .toBe(true);
    const launched = await readFile(record, 'utf8');
    expect(launched).toContain(`-UserDir=${join(stack.dataDir, 'simulators', 'next', 'userdata')}`);
    expect(launched).toMatch(/-VeltarisLaunchFile=\S+/);
    expect(launched).toContain('handoff file: read');
    await expect(primaryButton(page)).toHaveText('Play Veltaris');
    await expect(primaryButton(page)).toBeEnabled();
    await expect(errorLine(page)).toHaveCount(0);
  });
});
