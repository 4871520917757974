// The main path on the real native side: sign in, install the release with a visibly
// moving progress bar, and play.

import { readFile, stat } from 'node:fs/promises';
import { join } from 'node:path';
import { test, expect, signInAsPilot, primaryButton, errorLine, errorHeadline, infoLine, readSettings, shoot, type Stack } from './fixtures';

// About 10 MB: the download reports progress every 2 MB, so the bar moves several times.
const PADDING = 10_000_000;
// Where the stalled download waits for the test: past the third progress report.
const STALL_AT = 7_000_000;

async function manifestOf(stack: Stack): Promise<Record<string, unknown>> {
  const res = await fetch(`${stack.devstack.updateUrl}/launcher/manifest?platform=macos&simulator=next`);
  expect(res.status).toBe(200);
  return (await res.json()) as Record<string, unknown>;
}

test.describe('install and play', () => {
  test.use({ packagePadding: PADDING });

  test('the demo pilot installs the release with a moving progress bar and starts the game', async ({ page, stack }) => {
    // Every value the bar and its label take, recorded from the first render on.
    await page.addInitScript(() => {
      const values: string[] = [];
      const labels: string[] = [];
      Object.assign(window, { __bar: { values, labels } });
      const push = (list: string[], v: string | null | undefined) => {
        if (v && list[list.length - 1] !== v) list.push(v);
      };
      new MutationObserver(() => {
        const panel = document.querySelector('[aria-label="Simulator"]');
        push(values, panel?.querySelector('[role="progressbar"]')?.getAttribute('aria-valuenow'));
        push(labels, panel?.querySelector('.bar-label')?.textContent);
      }).observe(document, { subtree: true, childList: true, attributes: true, characterData: true });
    });
    await stack.devstack.control('/package-fault', { stall_after: STALL_AT });

    await signInAsPilot(page, stack);
    const panel = page.getByRole('region', { name: 'Simulator' });
    await expect(panel.getByText('Not installed')).toBeVisible();
    await expect(panel.locator('.version', { hasText: 'Latest release' })).toContainText('2.4.0');
    const install = primaryButton(page);
    await expect(install).toHaveText(/^Install Veltaris · (\d+\u00a0MB|under\u00a01\u00a0MB) · needs \d+\u00a0MB free$/);
    await expect(install).toBeEnabled();

    await install.click();
    const bar = page.getByRole('progressbar', { name: 'Veltaris installation' });
    const label = panel.locator('.bar-label');
    await expect(primaryButton(page)).toHaveText('Installing Veltaris…');
    await expect(primaryButton(page)).toBeDisabled();
    await expect(panel.getByRole('button', { name: 'Change…' })).toBeDisabled();
    // The account menu opens for Settings alone: no switch and no sign-out mid-install.
    await page.getByRole('button', { name: stack.devstack.pilot.email }).click();
    await expect(page.getByRole('button', { name: 'Settings…' })).toBeEnabled();
    await expect(page.getByRole('button', { name: 'Sign out' })).toBeDisabled();
    await expect(page.locator('#account-menu .menu-pick')).toBeDisabled();
    await page.keyboard.press('Escape');
    await expect(page.locator('#account-menu')).toHaveCount(0);

    // The download waits at STALL_AT; while the server is silent the launcher still reports
    // every second, with the bytes that arrived before the stall.
    const size = (await manifestOf(stack)).sizeBytes as number;
    const standing = Math.round((STALL_AT / size) * 100);
    await expect
      .poll(async () => Number(await bar.getAttribute('aria-valuenow')), { message: 'the bar stands at the stall' })
      .toBe(standing);
    await expect(label).toHaveText(new RegExp(`^Downloading ${standing}% · 7 MB / ${Math.round(size / 1_048_576)} MB$`));
    // The fill's width is the percent.
    expect(await bar.locator('.bar-fill').evaluate((el) => (el as HTMLElement).style.width)).toBe(`${standing}%`);

    await stack.devstack.control('/release-stalls');
    await expect(primaryButton(page)).toHaveText('Play Veltaris');
    await expect(primaryButton(page)).toBeEnabled();
    await expect(bar).toHaveCount(0);
    await expect(panel.locator('.version', { hasText: 'Installed' }).first()).toContainText('2.4.0');
    await expect(panel.getByText('Installed at')).toBeVisible();
    await expect(errorLine(page)).toHaveCount(0);

    // The bar rose step by step, then the package was unpacked, before the bar went away.
    const seen = await page.evaluate(() => (window as unknown as { __bar: { values: string[]; labels: string[] } }).__bar);
    const values = seen.values.map(Number);
    expect(values.length, `bar values ${values.join(', ')}`).toBeGreaterThanOrEqual(3);
    expect(values).toEqual([...values].sort((a, b) => a - b));
    expect(values[0]).toBeGreaterThan(0);
    expect(values[0]).toBeLessThan(50);
    expect(seen.labels.slice(0, -1).every((l) => /^Downloading \d+% · \d+ MB \/ \d+ MB$/.test(l)), seen.labels.join(' | ')).toBe(true);
    expect(seen.labels[seen.labels.length - 1]).toBe('Installing Veltaris…');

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

  test('Pause stops a stalled download, leaves the game and settings as they were and keeps the part file', async ({ page, stack }, testInfo) => {
    await stack.devstack.control('/package-fault', { stall_after: STALL_AT });
    await signInAsPilot(page, stack);
    const panel = page.getByRole('region', { name: 'Simulator' });
    await expect(primaryButton(page)).toHaveText(/^Install Veltaris · (\d+\u00a0MB|under\u00a01\u00a0MB) · needs \d+\u00a0MB free$/);
    const settingsBefore = await readSettings(stack);
    await primaryButton(page).click();

    const cancel = panel.getByRole('button', { name: 'Pause installation' });
    await expect(cancel).toBeVisible();
    await expect(cancel).toHaveText('Pause');
    await expect(panel.locator('.bar-label')).toHaveText(/^Downloading \d+% · 7 MB \/ \d+ MB$/);
    // Pause beside the bar at the window's smallest size (home-installing shows the default size).
    await page.setViewportSize({ width: 820, height: 560 });
    await shoot(page, testInfo, 'home-download-cancel');
    await page.setViewportSize({ width: 920, height: 640 });
    await cancel.click();

    // The server stays silent; the launcher stops on its own, and the screen is as before.
    await expect(infoLine(page)).toHaveText('Download paused. Resume continues where it stopped.');
    await expect(errorLine(page)).toHaveCount(0);
    // The bar stays at where the download stopped; the one main action takes it up again.
    await expect(page.getByRole('progressbar', { name: 'Veltaris installation' })).toHaveCount(0);
    await expect(page.getByRole('progressbar', { name: 'Veltaris download, paused' })).toBeVisible();
    await expect(primaryButton(page)).toHaveText(/^Resume · (\d+\u00a0MB|under\u00a01\u00a0MB) left$/);
    await expect(primaryButton(page)).toBeEnabled();
    await expect(panel.getByText('Not installed')).toBeVisible();
    expect(await readSettings(stack)).toEqual(settingsBefore);
    const root = join(stack.dataDir, 'simulators', 'next');
    expect((await stat(join(root, 'download.part'))).size).toBe(STALL_AT);

    // The next attempt installs; the line of the cancelled one goes.
    await stack.devstack.control('/package-fault', {});
    await stack.devstack.control('/release-stalls');
    await primaryButton(page).click();
    await expect(infoLine(page)).toHaveCount(0);
    await expect(primaryButton(page)).toHaveText('Play Veltaris');
  });

  test('a download cut half-way is taken up where it stopped', async ({ page, stack }, testInfo) => {
    const size = (await manifestOf(stack)).sizeBytes as number;
    const half = Math.floor(size / 2);
    await stack.devstack.control('/package-fault', { cut_after: half });
    await signInAsPilot(page, stack);
    const panel = page.getByRole('region', { name: 'Simulator' });
    // The room the launcher's check asks for: the package and the game it unpacks to, less
    // the bytes already on disk once half the package is there.
    const mb = (n: number) => `${Math.round(n / 1_048_576)} MB`;
    await expect(primaryButton(page)).toHaveText(`Install Veltaris · ${mb(size)} · needs ${mb(2 * size)} free`);
    await primaryButton(page).click();
    await expect(errorHeadline(page)).toHaveText('The download broke off before it finished. Resume to continue where it stopped.');
    const root = join(stack.dataDir, 'simulators', 'next');
    expect((await stat(join(root, 'download.part'))).size).toBe(half);
    // A failure offers Resume of the kept half as the one main action.
    await expect(primaryButton(page)).toHaveText(`Resume · ${mb(size - half)} left`);

    // The connection holds again; the server pauses a little into the rest, so the bar
    // can be seen taking up past the half.
    await stack.devstack.control('/package-fault', { stall_after: 1_000_000 });
    await stack.devstack.control('/package-requests', { clear: true });
    // One main action takes it up: no Retry competes with it.
    await expect(page.getByRole('button', { name: 'Retry' })).toHaveCount(0);
    await expect(primaryButton(page)).toHaveText(/^Resume · (\d+\u00a0MB|under\u00a01\u00a0MB) left$/);
    await primaryButton(page).click();
    const bar = page.getByRole('progressbar', { name: 'Veltaris installation' });
    const standing = Math.round(((half + 1_000_000) / size) * 100);
    await expect.poll(async () => Number(await bar.getAttribute('aria-valuenow'))).toBe(standing);
    await expect(errorLine(page)).toHaveCount(0);
    await shoot(page, testInfo, 'home-download-resumed');

    await stack.devstack.control('/package-fault', {});
    await stack.devstack.control('/release-stalls');
    await expect(primaryButton(page)).toHaveText('Play Veltaris');
    await expect(panel.locator('.version', { hasText: 'Installed' }).first()).toContainText('2.4.0');
    // Only the missing half crossed the network.
    const sent = await stack.devstack.control('/package-requests');
    expect(sent.ranges).toEqual([`bytes=${half}-`]);
    expect(sent.bytes_sent).toBe(size - half);
  });
});
