import { render } from 'preact';
import { App } from './app';
import { invoke, listen, shell } from './bridge';
import { Page } from './page';
import { RECHECK_EVERY_MS, recheckOnFocus } from './lifecycle';
import './styles.css';

document.title = 'Veltaris Launcher';

const page = new Page({
  invoke: (cmd, args) => invoke(cmd, args),
  listen,
  pickFolder: (title) => shell.pickFolder(title),
  updaterCheck: () => shell.updaterCheck(),
  updaterDownloadAndInstall: (onEvent) => shell.updaterDownloadAndInstall(onEvent),
  restart: () => shell.restart(),
  openGameFolder: (simulator) => shell.openGameFolder(simulator),
  notify: (body) => shell.notify(body),
  quit: (pause) => shell.quit(pause),
});
page.setWindowFocused(document.hasFocus());

// The start-up calls go out first: the native side answers them while the first screen is built.
void page.start();
render(<App page={page} />, document.getElementById('root')!);

// Game updates are looked for while the launcher stays open, and when the pilot comes back.
setInterval(() => page.recheckReleases(), RECHECK_EVERY_MS);
let awaySince: number | null = null;
window.addEventListener('blur', () => {
  awaySince = Date.now();
  page.setWindowFocused(false);
});
window.addEventListener('focus', () => {
  page.setWindowFocused(true);
  if (awaySince !== null && recheckOnFocus(Date.now() - awaySince)) page.recheckReleases();
  awaySince = null;
});
