import { render } from 'preact';
import { App } from './app';
import { invoke, listen, shell } from './bridge';
import { Page } from './page';
import './styles.css';

document.title = 'Stormkite Launcher';

const page = new Page({
  invoke: (cmd, args) => invoke(cmd, args),
  listen,
  pickFolder: (title) => shell.pickFolder(title),
  updaterCheck: () => shell.updaterCheck(),
  updaterDownloadAndInstall: (onEvent) => shell.updaterDownloadAndInstall(onEvent),
  restart: () => shell.restart(),
  openGameFolder: (simulator) => shell.openGameFolder(simulator),
});

render(<App page={page} />, document.getElementById('root')!);
void page.start();
