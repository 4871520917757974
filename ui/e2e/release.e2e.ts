// The home screen's release check and installation failures against the real native side:
// a failed check with its retry, an unavailable release, installs that fail with their
// sentence on the error line, and the install location.

import { test, expect, signInAsPilot, primaryButton, errorLine, errorHeadline, errorSentence, type Stack } from './fixtures';

function panel(page: import('@playwright/test').Page) {
  return page.getByRole('region', { name: 'Simulator' });
}

async function manifestOf(stack: Stack): Promise<Record<string, unknown>> {
  const res = await fetch(`${stack.devstack.updateUrl}/launcher/manifest?platform=macos&simulator=next`);
  expect(res.status).toBe(200);
  return (await res.json()) as Record<string, unknown>;
}

test.describe('release check', () => {
  test('a failed check shows the notice and "Retry release check" recovers', async ({ page, stack }) => {
    await stack.devstack.control('/manifest', { status: 503, body: '{"error":"maintenance"}' });
    await signInAsPilot(page, stack);

    const notice = panel(page).locator('.notice');
    await expect(notice).toContainText('Couldn’t check for Veltaris updates.');
    await expect(notice).toContainText('Retry to check the download.');
    await expect(panel(page).locator('.version', { hasText: 'Latest release' })).toContainText('Unable to check');
    // Not installed and no release known: nothing to install until a check succeeds.
    await expect(primaryButton(page)).toHaveText('Install Veltaris');
    await expect(primaryButton(page)).toBeDisabled();
    // A failed check is told by the notice only.
    await expect(errorLine(page)).toHaveCount(0);

    await stack.devstack.control('/manifest', { reset: true });
    await page.getByRole('button', { name: 'Retry release check' }).click();
    await expect(notice).toHaveCount(0);
    await expect(panel(page).locator('.version', { hasText: 'Latest release' })).toContainText('2.4.0');
    await expect(primaryButton(page)).toHaveText(/^Install Veltaris · (\d+\u00a0MB|under\u00a01\u00a0MB) · needs \d+\u00a0MB free$/);
    await expect(primaryButton(page)).toBeEnabled();
  });

  test('an unavailable release: "Not available" and its notice', async ({ page, stack }) => {
    await stack.devstack.control('/manifest', { unavailable: true });
    await signInAsPilot(page, stack);

    await expect(primaryButton(page)).toHaveText('Not available');
    await expect(primaryButton(page)).toBeDisabled();
    const notice = panel(page).locator('.notice');
    await expect(notice).toContainText('Veltaris is not available on this platform yet.');
    await expect(notice).toContainText(
      'The replacement macOS build is awaiting native validation. Your pilot record and previous installation are retained.',
    );
    await expect(panel(page).locator('.version', { hasText: 'Latest release' })).toContainText('Unavailable');
    await expect(panel(page).locator('.location')).toHaveCount(0);
    await expect(page.getByRole('button', { name: 'Retry release check' })).toHaveCount(0);
    await expect(errorLine(page)).toHaveCount(0);
  });
});

const UNREACHABLE = "Can't reach the Veltaris servers. Check your internet connection.";
const DOWNLOAD_CUT = 'The download broke off before it finished. Resume to continue where it stopped.';
const SERVER_ERROR = 'The Veltaris servers ran into a problem. Try again in a few minutes.';

test.describe('install failures', () => {
  // Each failure keeps its exact sentence; the technical ones get a plain headline above it,
  // the launcher's own plain sentences stand alone. The main action takes the installation
  // up again (Resume when bytes were kept), so no Retry competes with it.
  const cases: Array<{
    name: string;
    arrange: (stack: Stack) => Promise<void>;
    sentence: RegExp;
    headline: string | null;
    kept?: boolean;
  }> = [
    {
      name: 'the package server answers 500',
      arrange: async (stack) => {
        await stack.devstack.control('/package-fault', { status: 500 });
      },
      sentence: /^download failed: HTTP status 500 Internal Server Error$/,
      headline: SERVER_ERROR,
    },
    {
      name: 'the connection drops mid-package',
      arrange: async (stack) => {
        await stack.devstack.control('/package-fault', { cut_after: 4096 });
      },
      sentence: /^download interrupted: \S.*$/,
      headline: DOWNLOAD_CUT,
      kept: true,
    },
    {
      name: 'the package host cannot be reached',
      arrange: async (stack) => {
        const m = await manifestOf(stack);
        m.downloadUrl = 'http://127.0.0.1:9/packages/veltaris-next.zip';
        await stack.devstack.control('/manifest', { status: 200, body: JSON.stringify(m) });
      },
      sentence: /^download failed: error sending request: .*127\.0\.0\.1.*$/,
      headline: UNREACHABLE,
    },
    {
      name: 'the package does not match its digest',
      arrange: async (stack) => {
        const m = await manifestOf(stack);
        m.sha256 = '0'.repeat(64);
        await stack.devstack.control('/manifest', { status: 200, body: JSON.stringify(m) });
      },
      sentence: /^A downloaded file failed the integrity check\. Try again\.$/,
      headline: null,
    },
    {
      name: 'the package is shorter than its manifest says',
      arrange: async (stack) => {
        const m = await manifestOf(stack);
        m.sizeBytes = (m.sizeBytes as number) + 1;
        await stack.devstack.control('/manifest', { status: 200, body: JSON.stringify(m) });
      },
      sentence: /^The download size did not match its release manifest\. Try again\.$/,
      headline: null,
    },
  ];
  for (const c of cases) {
    test(`${c.name}: the sentence on the error line, the screen stays usable`, async ({ page, stack }) => {
      await signInAsPilot(page, stack);
      await expect(primaryButton(page)).toBeEnabled();
      await c.arrange(stack);
      await primaryButton(page).click();

      await expect(errorSentence(page)).toHaveText(c.sentence);
      if (c.headline) {
        await expect(errorHeadline(page)).toHaveText(c.headline);
      } else {
        await expect(errorLine(page)).toHaveText(c.sentence);
        await expect(errorHeadline(page)).toHaveCount(0);
      }
      await expect(page.getByRole('button', { name: 'Retry' })).toHaveCount(0);
      await expect(primaryButton(page)).toHaveText(
        c.kept ? /^Resume · (\d+\u00a0MB|under\u00a01\u00a0MB) left$/ : /^Install Veltaris · (\d+\u00a0MB|under\u00a01\u00a0MB) · needs \d+\u00a0MB free$/,
      );
      await expect(primaryButton(page)).toBeEnabled();
      await expect(page.getByRole('progressbar', { name: 'Veltaris installation' })).toHaveCount(0);
      await expect(page.getByRole('progressbar', { name: 'Veltaris download, paused' })).toHaveCount(c.kept ? 1 : 0);
      await expect(panel(page).getByText('Not installed')).toBeVisible();
      await expect(page.getByRole('button', { name: stack.devstack.pilot.email })).toBeEnabled();
    });
  }

  test('after a failure the next attempt installs and clears the error line', async ({ page, stack }) => {
    await signInAsPilot(page, stack);
    await stack.devstack.control('/package-fault', { status: 500 });
    await primaryButton(page).click();
    await expect(errorSentence(page)).toHaveText(/^download failed: /);

    await stack.devstack.control('/package-fault', {});
    await primaryButton(page).click();
    await expect(primaryButton(page)).toHaveText('Play Veltaris');
    await expect(errorLine(page)).toHaveCount(0);
  });

  test('Resume after a cut transfer installs once the connection holds', async ({ page, stack }) => {
    await signInAsPilot(page, stack);
    await stack.devstack.control('/package-fault', { cut_after: 4096 });
    await primaryButton(page).click();
    await expect(errorHeadline(page)).toHaveText(DOWNLOAD_CUT);

    await stack.devstack.control('/package-fault', {});
    await expect(primaryButton(page)).toHaveText(/^Resume · (\d+\u00a0MB|under\u00a01\u00a0MB) left$/);
    await primaryButton(page).click();
    await expect(primaryButton(page)).toHaveText('Play Veltaris');
    await expect(errorLine(page)).toHaveCount(0);
  });
});

test('"Change…" moves the install location to the picked folder before installing', async ({ page, stack }) => {
  await signInAsPilot(page, stack);
  const location = panel(page).locator('.location');
  await expect(location).toContainText('Install location');
  const before = await location.locator('.location-path').textContent();
  expect(before).not.toContain(stack.picked);

  await location.getByRole('button', { name: 'Change…' }).click();
  await expect(location.locator('.location-path')).toHaveText(`${stack.picked}/Veltaris Next`);
  await expect(location.locator('.location-path')).toHaveAttribute('title', `${stack.picked}/Veltaris Next`);

  await primaryButton(page).click();
  await expect(primaryButton(page)).toHaveText('Play Veltaris');
  await expect(location).toContainText('Installed at');
  await expect(location.getByRole('button', { name: 'Change…' })).toHaveCount(0);
});
