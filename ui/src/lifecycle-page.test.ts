// The page's actions for the game's life after its install, against a stand-in native side.
import { describe, expect, it } from 'vitest';
import { Page } from './page';
import { MOVE_PICK_TITLE, UNINSTALLED } from './lifecycle';
import { deferred, FakeApi, flush, last, manifest, report } from './testing/fake-api';

const PILOT = 'maya@example.com';

async function started(api: FakeApi): Promise<Page> {
  const page = new Page(api, 'veltaris.example');
  await page.start();
  await flush();
  return page;
}

describe('uninstall, move, discard and settings', () => {
  it('uninstalls only after the question, then offers Install again', async () => {
    let installed = true;
    const api = new FakeApi()
      .on('auth_state', () => report({ signedIn: PILOT, next: { game_installed: installed, installed_version: installed ? '1.0.0' : null } }))
      .on('get_manifest', () => manifest())
      .on('uninstall_game', () => {
        installed = false;
        return null;
      });
    const page = await started(api);
    page.askToUninstall(true);
    expect(page.state.askUninstall).toBe(true);
    page.askToUninstall(false);
    expect(api.commands()).not.toContain('uninstall_game');
    page.askToUninstall(true);
    await page.uninstall();
    // The result is shown from the facts read afterwards: the report, then the release.
    expect(api.calls.slice(-3)).toEqual([
      { cmd: 'uninstall_game', args: { simulator: 'next' } },
      { cmd: 'auth_state', args: {} },
      { cmd: 'get_manifest', args: { simulator: 'next' } },
    ]);
    expect(page.state).toMatchObject({ busy: false, askUninstall: false, info: UNINSTALLED });
    expect(page.state.report?.installations?.next?.game_installed).toBe(false);
  });

  it('moves through the picker, shows the copy, and says a cancel as news', async () => {
    const pending = deferred();
    const api = new FakeApi()
      .on('auth_state', () => report({ signedIn: PILOT, next: { game_installed: true, installed_version: '1.0.0' } }))
      .on('get_manifest', () => manifest())
      .on('move_game', () => pending.promise);
    const page = await started(api);
    await page.moveGame();
    expect(last(api.calls)).toEqual({ cmd: 'shell:pick-folder', args: { title: MOVE_PICK_TITLE } });
    expect(api.commands()).not.toContain('move_game');
    api.pickFolderReply = () => '/Volumes/Games';
    const run = page.moveGame();
    await flush();
    expect(page.state).toMatchObject({ busy: true, installing: 'next' });
    api.emit('install-progress', { simulator: 'next', phase: 'move', downloaded: 21, total: 50 });
    expect(page.state.progress.next).toMatchObject({ phase: 'move', downloaded: 21 });
    pending.reject('Move cancelled.');
    await run;
    expect(page.state).toMatchObject({ busy: false, installing: null, error: null, info: 'Move cancelled.', progress: { next: null } });
  });

  it('discards a kept download', async () => {
    const api = new FakeApi()
      .on('auth_state', () => report({ signedIn: PILOT }))
      .on('get_manifest', () => manifest())
      .on('discard_download', () => null);
    const page = await started(api);
    await page.discardDownload();
    expect(api.calls.slice(-3)).toEqual([
      { cmd: 'discard_download', args: { simulator: 'next' } },
      { cmd: 'auth_state', args: {} },
      { cmd: 'get_manifest', args: { simulator: 'next' } },
    ]);
  });

  it('saves the limit and the launch options; a refusal names its field and the panel stays open', async () => {
    let settings = { download_speed_limit: null as number | null, launch_options: {} };
    const api = new FakeApi()
      .on('auth_state', () => report({ signedIn: PILOT }))
      .on('get_manifest', () => manifest())
      .on('get_settings', () => settings)
      .on('set_download_limit', (a) => {
        if (a.limit === '0') throw 'Enter a download speed limit from 0.1 to 1000 MB/s.';
        settings = { ...settings, download_speed_limit: a.limit === null ? null : Number(a.limit) * 1_048_576 };
        return null;
      })
      .on('set_launch_options', () => null);
    const page = await started(api);
    await page.openSettings(true);
    expect(page.state.settingsOpen).toBe(true);
    expect(await page.saveSettings('0', '')).toEqual({ field: 'limit', sentence: 'Enter a download speed limit from 0.1 to 1000 MB/s.' });
    // The refusal stands beside its field in the panel, not on the home screen's error line.
    expect(page.state).toMatchObject({ settingsOpen: true, error: null });
    expect(await page.saveSettings(' 5 ', '-name "Top Gun"')).toBeNull();
    expect(api.calls.filter((c) => c.cmd.startsWith('set_'))).toContainEqual({
      cmd: 'set_launch_options',
      args: { options: '-name "Top Gun"', simulator: 'next' },
    });
    expect(page.state).toMatchObject({ settingsOpen: false, error: null, settings: { download_speed_limit: 5 * 1_048_576 } });
  });
});

describe('game updates without a restart', () => {
  it('looks again when asked, not while signed out or while an action runs', async () => {
    const pending = deferred();
    const api = new FakeApi()
      .on('auth_state', () => report({ signedIn: PILOT, next: { game_installed: true, installed_version: '1.0.0' } }))
      .on('get_manifest', () => manifest())
      .on('install_update', () => pending.promise);
    const page = await started(api);
    const count = () => api.commands().filter((c) => c === 'get_manifest').length;
    expect(count()).toBe(1);
    page.recheckReleases();
    await flush();
    expect(count()).toBe(2);
    const run = page.installOrUpdate();
    page.recheckReleases();
    expect(count()).toBe(2);
    pending.resolve('1.0.0');
    await run;
    const outApi = new FakeApi().on('auth_state', () => report({}));
    const signedOut = await started(outApi);
    signedOut.recheckReleases();
    await flush();
    expect(outApi.commands()).not.toContain('get_manifest');
  });
});

describe("the window's manners", () => {
  function installingApi() {
    const pending = deferred();
    const api = new FakeApi()
      .on('auth_state', () => report({ signedIn: PILOT }))
      .on('get_manifest', () => manifest())
      .on('install_update', () => pending.promise);
    return { api, pending };
  }

  it('asks before closing while an installation runs; "Keep installing" keeps it, "Pause and quit" pauses first', async () => {
    const { api, pending } = installingApi();
    const page = await started(api);
    const run = page.installOrUpdate();
    api.emit('close-requested', {});
    expect(page.state.askClose).toBe(true);
    page.keepInstalling();
    expect(page.state.askClose).toBe(false);
    expect(api.commands()).not.toContain('shell:quit');

    api.emit('close-requested', {});
    await page.quit(true);
    expect(last(api.calls)).toEqual({ cmd: 'shell:quit', args: { pause: true } });
    expect(page.state).toMatchObject({ askClose: false, quitting: true });
    // A second close while quitting asks nothing again.
    api.emit('close-requested', {});
    expect(page.state.askClose).toBe(false);
    pending.reject('Installation cancelled.');
    await run;
  });

  it('quits at once when the installation ended before the question came; its end takes the question away', async () => {
    const { api } = installingApi();
    const page = await started(api);
    api.emit('close-requested', {});
    await flush();
    expect(page.state.askClose).toBe(false);
    expect(last(api.calls)).toEqual({ cmd: 'shell:quit', args: { pause: false } });

    const { api: api2, pending: pending2 } = installingApi();
    const page2 = await started(api2);
    const run = page2.installOrUpdate();
    api2.emit('close-requested', {});
    expect(page2.state.askClose).toBe(true);
    pending2.resolve('1.1.0');
    await run;
    expect(page2.state.askClose).toBe(false);
  });

  it('a quit the launcher refuses goes to the error line and the page stays usable', async () => {
    const { api } = installingApi();
    api.quitReply = () => Promise.reject('shell operation not permitted: quit');
    const page = await started(api);
    await page.quit(false);
    expect(page.state).toMatchObject({ quitting: false, error: 'shell operation not permitted: quit' });
  });

  it('tells the desktop that an install, a repair or a move finished, only while the window is behind others', async () => {
    let installed = false;
    const api = new FakeApi()
      .on('auth_state', () => report({ signedIn: PILOT, next: { game_installed: installed, installed_version: installed ? '1.1.0' : null } }))
      .on('get_manifest', () => manifest())
      .on('install_update', () => {
        installed = true;
        return '1.1.0';
      })
      .on('move_game', () => '/Volumes/Games/Veltaris Next')
      .on('repair_files', () => '1.1.0');
    const page = await started(api);
    await page.installOrUpdate();
    expect(api.notified).toEqual([]);

    page.setWindowFocused(false);
    page['set']({ verified: { kind: 'unrecorded' } });
    await page.repair();
    api.pickFolderReply = () => '/Volumes/Games';
    await page.moveGame();
    expect(api.notified).toEqual(['Repair finished. Veltaris was installed again.', 'Veltaris was moved.']);

    // A failure or a pause is not news for the desktop.
    installed = false;
    api.on('install_update', () => {
      throw 'Installation cancelled.';
    });
    await page.installOrUpdate();
    expect(api.notified).toHaveLength(2);
  });

  it("keeps the launcher update's notes with a late offer, as plain text", async () => {
    const api = new FakeApi().on('auth_state', () => report({ signedIn: PILOT })).on('get_manifest', () => manifest());
    const page = await started(api);
    api.updaterCheckReply = () => ({ version: '1.2.0', notes: '  Faster start.\n<b>Fixed</b> a crash.  ' });
    await page.checkLauncherUpdates();
    expect(page.state).toMatchObject({ lateUpdate: '1.2.0', lateUpdateNotes: 'Faster start.\n<b>Fixed</b> a crash.' });

    api.updaterCheckReply = () => ({ version: '1.2.1', notes: 42 });
    await page.checkLauncherUpdates();
    expect(page.state).toMatchObject({ lateUpdate: '1.2.1', lateUpdateNotes: '' });
  });
});
