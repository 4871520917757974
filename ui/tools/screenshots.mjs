// Screenshots of every screen of the page against the preview's stand-in native side.
// Usage (from ui/): node tools/screenshots.mjs [output folder]   (default: ../docs/screenshots)
// Starts the Vite dev server on a free loopback port and Debian's Chromium; stops both.
import { mkdir } from 'node:fs/promises';
import { resolve } from 'node:path';
import { chromium } from 'playwright-core';
import { createServer } from 'vite';

const out = resolve(process.argv[2] ?? '../docs/screenshots');
const sizes = [
  [920, 640],
  [820, 560],
];

// name, scenario, what to do before the picture
const shots = [
  ['signin', 'signin', async () => {}],
  ['create-account', 'signin', async (p) => p.getByRole('button', { name: 'Create account' }).click()],
  ['reset', 'signin', async (p) => p.getByRole('button', { name: 'Forgot password?' }).click()],
  ['roster', 'roster', async () => {}],
  ['roster-password', 'prompt', async (p) => p.getByRole('button', { name: /^j\.lindqvist/ }).click()],
  ['home-install', 'home-install', async () => {}],
  ['home-installing', 'home-installing', async (p) => p.getByRole('button', { name: /^Install Veltaris/ }).click()],
  ['home-play', 'home-play', async () => {}],
  ['home-update', 'home-update', async () => {}],
  ['home-check-failed', 'home-error', async () => {}],
  ['home-unavailable', 'home-unavailable', async () => {}],
  ['home-menu', 'menu', async (p) => p.getByRole('button', { name: /^maya\.okafor/ }).click()],
  ['launcher-update', 'update', async () => {}],
  ['launcher-update-failed', 'update-failed', async () => {}],
];

const server = await createServer({ server: { host: '127.0.0.1', port: 0, strictPort: false }, logLevel: 'error' });
await server.listen();
const { port } = server.httpServer.address();
const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
});
try {
  await mkdir(out, { recursive: true });
  for (const [w, h] of sizes) {
    const context = await browser.newContext({ viewport: { width: w, height: h }, reducedMotion: 'reduce' });
    for (const [name, scenario, act] of shots) {
      const page = await context.newPage();
      await page.goto(`http://127.0.0.1:${port}/demo.html?demo=${scenario}`);
      await page.waitForTimeout(400);
      await act(page);
      await page.waitForTimeout(300);
      await page.screenshot({ path: `${out}/${name}-${w}x${h}.png` });
      await page.close();
    }
    await context.close();
  }
} finally {
  await browser.close();
  await server.close();
}
console.log(`screenshots in ${out}`);
