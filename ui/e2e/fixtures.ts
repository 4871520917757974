// Per-test fixtures: a fresh veltaris-devstack (free ports, control API on) and a fresh
// veltaris-bridge whose home, settings, data and cache folders live in a new temporary
// folder. Both are stopped and the folder removed after every test, failed or not.

import AxeBuilder from '@axe-core/playwright';
import { test as base, expect, type Page, type TestInfo } from '@playwright/test';
import { mkdir, mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { Proc, buildFile } from './processes';

/** Publishable key shared by the demo auth service and the bridge of a test. */
const AUTH_KEY = 'sb_publishable_e2e_0123456789abcdef0123';
/** A port where nothing listens: the reset link's site is never visited by these tests. */
const SITE_URL = 'http://127.0.0.1:9';

export interface Devstack {
  proc: Proc;
  authUrl: string;
  updateUrl: string;
  controlUrl: string;
  pilot: { email: string; password: string };
  /** POSTs to the control API and fails the test unless it answers {"ok":true}. */
  control(path: string, body?: unknown): Promise<Record<string, unknown>>;
}

export interface Bridge {
  proc: Proc;
  url: string;
  token: string;
}

export interface Stack {
  root: string;
  home: string;
  /** The launcher's local data folder (XDG_DATA_HOME/com.veltaris.launcher). */
  dataDir: string;
  /** The launcher's settings folder (XDG_CONFIG_HOME/com.veltaris.launcher). */
  configDir: string;
  /** What the folder picker answers. */
  picked: string;
  /** The portable launcher folder the self-updater may replace. */
  installUnit: string;
  devstack: Devstack;
  bridge: Bridge;
  /**
   * Stops the bridge and starts a new one on the same home (a restart of the launcher);
   * `extraArgs` come last and so override (for example `--auth-url` of a closed port).
   */
  restartBridge(extraArgs?: string[]): Promise<Bridge>;
  /** Opens the page served by the current bridge. */
  open(page: Page): Promise<void>;
  /** With `holdGame`: lets the running sample game quit. */
  quitGame(): Promise<void>;
}

interface Options {
  /** Extra arguments for veltaris-devstack. */
  devstackArgs: string[];
  /** Extra arguments for veltaris-bridge (for example `--free-space BYTES`). */
  bridgeArgs: string[];
  /** Extra bytes in the game package, so its download reports progress along the way. */
  packagePadding: number;
  /** The sample game keeps running until the test calls `stack.quitGame()`. */
  holdGame: boolean;
}

async function startDevstack(args: string[]): Promise<Devstack> {
  const proc = Proc.start(
    'veltaris-devstack',
    buildFile('tools/devstack/veltaris-devstack'),
    ['--auth-port', '0', '--update-port', '0', '--control-port', '0', '--auth-key', AUTH_KEY, ...args],
    { ...process.env },
  );
  await proc.waitForLine(/^DEVSTACK ready$/);
  const find = async (re: RegExp) => (await proc.waitForLine(re, 1_000))[1];
  const authUrl = await find(/^DEVSTACK auth (\S+)$/);
  const updateUrl = await find(/^DEVSTACK update (\S+)$/);
  const controlUrl = await find(/^DEVSTACK control (\S+)$/);
  const pilot = await proc.waitForLine(/^DEVSTACK pilot (\S+) (\S+)$/, 1_000);
  for (const url of [authUrl, updateUrl, controlUrl]) {
    if (!url.startsWith('http://127.0.0.1:')) throw new Error(`devstack listens off loopback: ${url}`);
  }
  return {
    proc,
    authUrl,
    updateUrl,
    controlUrl,
    pilot: { email: pilot[1], password: pilot[2] },
    async control(path, body = {}) {
      const res = await fetch(controlUrl + path, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify(body),
      });
      const reply = (await res.json()) as Record<string, unknown>;
      expect(reply.ok, `control ${path}`).toBe(true);
      return reply;
    },
  };
}

export const test = base.extend<Options & { stack: Stack }>({
  devstackArgs: [[], { option: true }],
  bridgeArgs: [[], { option: true }],
  packagePadding: [0, { option: true }],
  holdGame: [false, { option: true }],

  stack: async ({ devstackArgs, bridgeArgs, packagePadding, holdGame, context }, use, testInfo) => {
    const root = await mkdtemp(join(tmpdir(), 'veltaris-e2e-'));
    const home = join(root, 'home');
    const quitFile = join(root, 'game-may-quit');
    const quitGame = () => writeFile(quitFile, '');
    const env: NodeJS.ProcessEnv = {
      ...process.env,
      HOME: home,
      XDG_CONFIG_HOME: join(home, '.config'),
      XDG_DATA_HOME: join(home, '.local', 'share'),
      XDG_CACHE_HOME: join(home, '.cache'),
      GSETTINGS_BACKEND: 'memory',
      // The sample game records its start and opens no window.
      VELTARIS_SAMPLE_GAME_HEADLESS: '1',
      ...(holdGame ? { VELTARIS_SAMPLE_GAME_HOLD: quitFile } : {}),
    };
    const picked = join(root, 'picked');
    const installUnit = join(root, 'launcher');
    await mkdir(home, { recursive: true });
    await mkdir(picked);
    await mkdir(installUnit);
    await writeFile(join(installUnit, '.veltaris-portable'), '');
    await writeFile(join(installUnit, 'VERSION'), '1.1.0\n');

    const procs: Proc[] = [];
    let bridge: Bridge | null = null;

    const startBridge = async (devstack: Devstack, extraArgs: string[] = []): Promise<Bridge> => {
      const proc = Proc.start(
        'veltaris-bridge',
        buildFile('tools/bridge/veltaris-bridge'),
        [
          '--port', '0',
          '--auth-url', devstack.authUrl,
          '--auth-key', AUTH_KEY,
          '--update-url', devstack.updateUrl,
          '--site-url', SITE_URL,
          '--pick-folder', picked,
          '--install-unit', installUnit,
          ...bridgeArgs,
          ...extraArgs,
        ],
        env,
      );
      procs.push(proc);
      const m = await proc.waitForLine(/^BRIDGE (http:\/\/127\.0\.0\.1:\d+) ([0-9a-f]{32,})$/);
      expect(proc.lines[0], 'the bridge announces itself on its first line').toMatch(/^BRIDGE /);
      return { proc, url: m[1], token: m[2] };
    };

    try {
      const padding = packagePadding > 0 ? ['--package-padding', String(packagePadding)] : [];
      const devstack = await startDevstack([...padding, ...devstackArgs]);
      procs.push(devstack.proc);
      bridge = await startBridge(devstack);
      const stack: Stack = {
        root,
        home,
        dataDir: join(env.XDG_DATA_HOME!, 'com.veltaris.launcher'),
        configDir: join(env.XDG_CONFIG_HOME!, 'com.veltaris.launcher'),
        picked,
        installUnit,
        devstack,
        get bridge() {
          return bridge!;
        },
        async restartBridge(extraArgs: string[] = []) {
          await bridge!.proc.stop();
          bridge = await startBridge(devstack, extraArgs);
          return bridge;
        },
        async open(page) {
          await page.goto(`${bridge!.url}/#token=${bridge!.token}`);
        },
        quitGame,
      };
      await use(stack);
    } finally {
      // The browser first: the bridge's HTTP server waits up to its keep-alive timeout (5 s)
      // for every idle connection the browser holds before it stops.
      await context.close().catch(() => {});
      // Newest first: the bridge before the services it talks to.
      for (const proc of procs.reverse()) await proc.stop();
      // A held sample game quits too (it polls for this file).
      if (holdGame) {
        await quitGame().catch(() => {});
        await new Promise((r) => setTimeout(r, 200));
      }
      if (testInfo.status !== testInfo.expectedStatus) {
        for (const proc of procs) {
          await testInfo.attach(`${proc.name} output`, {
            body: `stdout:\n${proc.lines.join('\n')}\n\nstderr:\n${proc.stderr}`,
            contentType: 'text/plain',
          });
        }
      }
      await rm(root, { recursive: true, force: true });
    }
  },
});

export { expect };

/** Signs in through the form; the page must show the form. */
export async function signIn(page: Page, email: string, password: string, opts: { remember?: boolean } = {}) {
  await page.getByLabel('Email').fill(email);
  await page.getByLabel('Password', { exact: true }).fill(password);
  const remember = page.getByRole('checkbox', { name: 'Remember me on this device' });
  if (opts.remember === false) await remember.uncheck();
  await page.locator('form').getByRole('button', { name: 'Sign in', exact: true }).click();
}

/** Opens the page, signs the demo pilot in and waits for the home screen's release check. */
export async function signInAsPilot(page: Page, stack: Stack, opts: { remember?: boolean } = {}) {
  await stack.open(page);
  await signIn(page, stack.devstack.pilot.email, stack.devstack.pilot.password, opts);
  await expect(page.getByRole('region', { name: 'Simulator' })).toBeVisible();
  await expect(page.getByRole('button', { name: stack.devstack.pilot.email })).toBeVisible();
}

export function primaryButton(page: Page) {
  return page.getByRole('region', { name: 'Simulator' }).locator('button.play');
}

/**
 * The launcher starts again and the service no longer takes the saved sign-in; the page opens
 * on the installed game and Play is pressed, which asks for the password where the pilot is.
 */
export async function playWithARefusedSession(page: Page, stack: Stack) {
  await stack.restartBridge();
  await stack.devstack.control('/auth-fault', {
    route: 'refresh',
    status: 400,
    body: '{"error":"invalid_grant","error_description":"Invalid Refresh Token: Already Used"}',
    times: 0,
  });
  await stack.open(page);
  await expect(primaryButton(page)).toHaveText('Play Veltaris');
  await primaryButton(page).click();
}

/** The menu beside the install location (Open folder, Verify files, Move…, Uninstall…), opened. */
export async function openGameMenu(page: Page) {
  const button = page.getByRole('region', { name: 'Simulator' }).getByRole('button', { name: 'Manage' });
  if ((await button.getAttribute('aria-expanded')) !== 'true') await button.click();
  const menu = page.getByRole('menu', { name: 'Game' });
  await expect(menu).toBeVisible();
  return menu;
}

/** One entry of that menu, the menu opened for it. */
export async function gameMenuItem(page: Page, name: string) {
  return (await openGameMenu(page)).getByRole('menuitem', { name, exact: true });
}

export function errorLine(page: Page) {
  return page.getByRole('alert');
}

/** The failure sentence itself: the whole error line, or the line under a headline. */
export function errorSentence(page: Page) {
  return page.locator('.line-error, .failure-detail');
}

/** The plain headline above a failure sentence of a known family. */
export function errorHeadline(page: Page) {
  return page.locator('.failure-headline');
}

export function infoLine(page: Page) {
  return page.getByRole('status');
}

/** The settings file as the launcher wrote it. */
export async function readSettings(stack: Stack): Promise<Record<string, unknown>> {
  return JSON.parse(await readFile(join(stack.configDir, 'config.json'), 'utf8')) as Record<string, unknown>;
}

/** The window's default size, its minimum and a large window: every screen is checked at each. */
export const SIZES = [
  { width: 920, height: 640 },
  { width: 820, height: 560 },
  { width: 1600, height: 1000 },
] as const;

/** The window's minimum and large windows: the newer states are checked at each. */
export const EDGE_SIZES = [
  { width: 820, height: 560 },
  { width: 1280, height: 800 },
  { width: 1600, height: 1000 },
] as const;

/** A loopback port where nothing listens: the sign-in service out of reach. */
export const CLOSED_AUTH_URL = 'http://127.0.0.1:9';

/**
 * Runs axe-core on the page as it stands, at both window sizes, and fails on any violation
 * (colour contrast included). The viewport is left at the size it had.
 */
export async function expectAccessible(page: Page, state: string, sizes: readonly { width: number; height: number }[] = SIZES): Promise<void> {
  const before = page.viewportSize();
  try {
    for (const size of sizes) {
      await page.setViewportSize(size);
      await expectNoAxeViolations(page, `${state} at ${size.width}x${size.height}`);
    }
  } finally {
    if (before) await page.setViewportSize(before);
  }
}

/** Runs axe-core once, at the current size, and fails on any violation. */
export async function expectNoAxeViolations(page: Page, state: string): Promise<void> {
  // label-content-name-mismatch is still experimental in axe-core and off by default: it is
  // switched on, so a control's accessible name always holds the words it shows.
  const result = await new AxeBuilder({ page }).options({ rules: { 'label-content-name-mismatch': { enabled: true } } }).analyze();
  const found = result.violations.map(
    (v) => `${v.id} (${v.impact}): ${v.help}\n` + v.nodes.map((n) => `    ${n.target.join(' ')}: ${n.failureSummary}`).join('\n'),
  );
  expect(found, `axe-core on ${state}`).toEqual([]);
}

/** Focus sits on a control of the screen (not on the body, not lost with a removed element). */
export async function expectFocusOnControl(page: Page, name?: string | RegExp): Promise<void> {
  const focused = page.locator(':focus');
  await expect(focused).toHaveCount(1);
  await expect.poll(() => focused.evaluate((e) => e.tagName)).toMatch(/^(BUTTON|INPUT)$/);
  if (name !== undefined) await expect(focused).toHaveAccessibleName(name);
}

/**
 * A picture of the page as it stands, for docs/screenshots when VELTARIS_SCREENSHOTS_DIR
 * names that folder (otherwise beside the test's report).
 */
export async function shoot(page: Page, testInfo: TestInfo, name: string): Promise<void> {
  const dir = process.env.VELTARIS_SCREENSHOTS_DIR ? resolve(process.env.VELTARIS_SCREENSHOTS_DIR) : testInfo.outputPath();
  await mkdir(dir, { recursive: true });
  // Fonts settled, no pointer hovering, nothing blinking.
  await page.evaluate(() => document.fonts.ready);
  await page.mouse.move(0, 0);
  await page.screenshot({ path: resolve(dir, `${name}.png`), animations: 'disabled', caret: 'hide' });
}
