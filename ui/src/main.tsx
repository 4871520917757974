import { render } from 'preact';
import { App } from './app';
import { invoke, listen, shell } from './bridge';
import { Page } from './page';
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
});

// The start-up calls go out first: the native side answers them while the first screen is built.
void page.start();
render(<App page={page} />, document.getElementById('root')!);
