// An update that downloads only what changed, through veltaris-bridge and the demo
// services: 2.4.0 installed, 2.5.0 published (it shares most of its package), the button
// names the few MB to download of the whole, and the update fetches single ranges only.
// The Settings checkbox turns keeping the last download off, which deletes it at once.

import { stat } from 'node:fs/promises';
import { join } from 'node:path';
import { test, expect, signInAsPilot, primaryButton, readSettings, shoot, type Stack } from './fixtures';

async function manifestOf(stack: Stack): Promise<Record<string, unknown>> {
  const res = await fetch(`${stack.devstack.updateUrl}/launcher/manifest?platform=macos&simulator=next`);
  expect(res.status).toBe(200);
  return (await res.json()) as Record<string, unknown>;
}

const MIB = 1_048_576;

test('an update by changed entries names its download size and fetches single ranges only', async ({ page, stack }, testInfo) => {
  await signInAsPilot(page, stack);
  await primaryButton(page).click();
  await expect(primaryButton(page)).toHaveText('Play Veltaris');
  const kept = join(stack.dataDir, 'simulators', 'next', 'package.zip');
  expect((await stat(kept)).size).toBe((await manifestOf(stack)).sizeBytes);

  await stack.devstack.control('/release', { version: '2.5.0' });
  await stack.devstack.control('/package-requests', { version: '2.5.0', clear: true });
  const size = (await manifestOf(stack)).sizeBytes as number;
  // A new start of the page checks the release again.
  await page.reload();
  const button = primaryButton(page);
  await expect(button).toHaveText(/^Update to 2\.5\.0 · (\d+\u00a0MB|under\u00a01\u00a0MB) to download \(of \d+\u00a0MB\)$/);
  const shown = (await button.textContent())!;
  expect(shown).toContain(`(of ${Math.round(size / MIB)}\u00a0MB)`);
  await shoot(page, testInfo, 'home-update-changed-entries');
  // Only the changed entries' share of the package (under 1 MB for the demo's small update).
  const toDownload = /· (\d+\u00a0MB|under\u00a01\u00a0MB) to download/.exec(shown);
  expect(toDownload).not.toBeNull();
  if (toDownload![1] !== 'under\u00a01\u00a0MB') expect(Number.parseInt(toDownload![1], 10)).toBeLessThan(size / MIB / 3);
  const asked = await stack.devstack.control('/package-requests', { version: '2.5.0' });
  const beforeUpdate = (asked.ranges as string[]).length;

  await button.click();
  await expect(primaryButton(page)).toHaveText('Play Veltaris');
  const panel = page.getByRole('region', { name: 'Simulator' });
  await expect(panel.locator('.version', { hasText: 'Installed' }).first()).toContainText('2.5.0');

  const after = await stack.devstack.control('/package-requests', { version: '2.5.0' });
  const ranges = after.ranges as string[];
  expect(ranges.length).toBeGreaterThan(beforeUpdate);
  for (const r of ranges) expect(r, 'one closed range a request').toMatch(/^bytes=\d+-\d+$/);
  expect(after.bytes_sent as number).toBeLessThan(size / 3);
  expect((await stat(kept)).size).toBe(size);
  // The log names each range the update server served.
  await expect.poll(() => stack.devstack.proc.stderr).toMatch(/range \/packages\/veltaris-next-2\.5\.0-macos\.zip \d+-\d+ \(\d+ bytes\)/);
});

test('the Settings checkbox keeps the last download, and turned off and saved deletes it', async ({ page, stack }) => {
  await signInAsPilot(page, stack);
  await primaryButton(page).click();
  await expect(primaryButton(page)).toHaveText('Play Veltaris');
  const kept = join(stack.dataDir, 'simulators', 'next', 'package.zip');
  const size = (await manifestOf(stack)).sizeBytes as number;

  await page.getByRole('button', { name: stack.devstack.pilot.email }).click();
  await page.getByRole('button', { name: 'Settings…' }).click();
  const settings = page.getByRole('dialog', { name: 'Settings' });
  const box = settings.getByRole('checkbox', { name: 'Keep the last download for faster updates and repairs' });
  await expect(box).toBeChecked();
  await expect(settings.getByText(`Kept now: ${Math.round(size / MIB)} MB`)).toBeVisible();

  // Like the other fields, the box waits for Save.
  await box.click();
  await expect(box).not.toBeChecked();
  expect((await readSettings(stack)).keep_download).not.toBe(false);
  await settings.getByRole('button', { name: 'Save' }).click();
  await expect(settings).toHaveCount(0);
  await expect.poll(async () => (await readSettings(stack)).keep_download).toBe(false);
  await expect(stat(kept)).rejects.toThrow();
  await page.getByRole('button', { name: stack.devstack.pilot.email }).click();
  await page.getByRole('button', { name: 'Settings…' }).click();
  await expect(settings.getByText('Kept now: nothing')).toBeVisible();
  await expect(box).not.toBeChecked();
});
