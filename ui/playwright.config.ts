import { defineConfig } from '@playwright/test';

// End-to-end tests of the page against the real native side: veltaris-bridge and the local
// demo services (veltaris-devstack), both started fresh for every test (ui/e2e/fixtures.ts).
// The browser is Debian's Chromium; Playwright's own browsers are never downloaded.
// The build comes from VELTARIS_BUILD_DIR (scripts/test exports it), default ../build/dev.
export default defineConfig({
  testDir: './e2e',
  testMatch: '**/*.e2e.ts',
  // One test at a time: every test runs two native processes and a browser on a small machine.
  workers: 1,
  fullyParallel: false,
  retries: 0,
  forbidOnly: !!process.env.CI,
  timeout: 60_000,
  expect: { timeout: 10_000 },
  reporter: 'list',
  outputDir: './test-results',
  use: {
    browserName: 'chromium',
    headless: true,
    viewport: { width: 920, height: 640 },
    actionTimeout: 10_000,
    navigationTimeout: 15_000,
    // Tracing slows every test down on this small machine; `npm run e2e -- --trace on` when needed.
    trace: 'off',
    screenshot: 'only-on-failure',
    launchOptions: {
      executablePath: '/usr/bin/chromium',
      args: [
        '--no-sandbox',
        '--disable-gpu',
        '--disable-quic',
        '--no-first-run',
        '--disable-background-networking',
        '--disable-component-update',
        '--disable-sync',
      ],
    },
  },
});
