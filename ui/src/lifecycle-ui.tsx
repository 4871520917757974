// The game's life after its install, on the home screen: the paused download's row, the
// small game menu (Move…, Uninstall…) with the uninstall question, and the Settings panel
// (speed limit, launch options) opened from the account menu.

import { useEffect, useRef, useState } from 'preact/hooks';
import type { Page, PageState } from './page';
import {
  CLOSE_QUESTION,
  DISCARD,
  KEEP_DOWNLOAD_LABEL,
  KEEP_INSTALLING,
  PAUSE_AND_QUIT,
  keptDownload,
  LAUNCH_OPTIONS_HINT,
  LAUNCH_OPTIONS_LABEL,
  LIMIT_LABEL,
  limitText,
  MOVE,
  pausedText,
  UNINSTALL,
  UNINSTALL_CONFIRM,
  UNINSTALL_KEEP,
  UNINSTALL_TITLE,
  uninstallDetail,
  type KeptDownload,
} from './lifecycle';
import { ratioPercent, sizeText } from './rules';

/** The kept download of the selected simulator, from the raw state report. */
export function selectedKept(s: PageState): KeptDownload | null {
  return keptDownload(s.report?.installations?.[s.selected]);
}

/** A paused or cut download: its bar at its percent, "Paused · 42 % of 1.2 GB", and Discard. */
export function PausedDownload({ page, s }: { page: Page; s: PageState }) {
  const kept = selectedKept(s);
  if (!kept || s.installing !== null || s.progress[s.selected]) return null;
  const pct = ratioPercent(kept.kept, kept.size) ?? 0;
  const locked = s.busy || s.installing !== null;
  return (
    <div class="progress paused">
      <div class="bar-row">
        <div class="bar" role="progressbar" aria-label="Veltaris download, paused" aria-valuemin={0} aria-valuemax={100} aria-valuenow={pct}>
          <div class="bar-fill" style={{ width: `${pct}%` }} />
        </div>
        <button type="button" class="secondary small" disabled={locked} onClick={() => void page.discardDownload()}>
          {DISCARD}
        </button>
      </div>
      <p class="bar-label">{pausedText(kept)}</p>
    </div>
  );
}

/**
 * The window was asked to close while an installation runs: "Pause and quit" stops it
 * (its bytes stay for Resume) and ends the launcher; "Keep installing" keeps the window.
 */
export function CloseQuestion({ page, s }: { page: Page; s: PageState }) {
  const keep = useRef<HTMLButtonElement>(null);
  useEffect(() => {
    if (s.askClose) keep.current?.focus();
  }, [s.askClose]);
  if (!s.askClose) return null;
  return (
    <div class="notice question close-question" role="alertdialog" aria-labelledby="close-question-text">
      <p id="close-question-text">
        <strong>{CLOSE_QUESTION}</strong>
      </p>
      <div class="question-actions">
        <button type="button" class="danger" onClick={() => void page.quit(true)}>
          {PAUSE_AND_QUIT}
        </button>
        <button ref={keep} type="button" class="secondary" onClick={() => page.keepInstalling()}>
          {KEEP_INSTALLING}
        </button>
      </div>
    </div>
  );
}

/** Move… and Uninstall… for an installed game, in a small menu beside the install location. */
export function GameMenu({ page, s }: { page: Page; s: PageState }) {
  const [open, setOpen] = useState(false);
  const locked = s.busy || s.installing !== null || s.playing;
  const row = s.report?.installations?.[s.selected];
  if (!row?.game_installed) return null;
  return (
    <div class="game-menu">
      <button type="button" class="link" aria-expanded={open} aria-controls="game-menu" disabled={locked} onClick={() => setOpen(!open)}>
        More ▾
      </button>
      {open && (
        <div class="menu" id="game-menu" role="group" aria-label="Game">
          <button type="button" class="menu-action" disabled={locked} onClick={() => { setOpen(false); void page.moveGame(); }}>
            {MOVE}
          </button>
          <button type="button" class="menu-action" disabled={locked} onClick={() => { setOpen(false); page.askToUninstall(true); }}>
            {UNINSTALL}
          </button>
        </div>
      )}
    </div>
  );
}

/** The uninstall question: what goes, what stays, and nothing removed before "Uninstall". */
export function UninstallQuestion({ page, s }: { page: Page; s: PageState }) {
  const keep = useRef<HTMLButtonElement>(null);
  useEffect(() => {
    if (s.askUninstall) keep.current?.focus();
  }, [s.askUninstall]);
  const row = s.report?.installations?.[s.selected];
  if (!s.askUninstall || !row?.game_installed) return null;
  return (
    <div class="notice question uninstall-question" role="alertdialog" aria-labelledby="uninstall-title" aria-describedby="uninstall-detail">
      <p id="uninstall-title">
        <strong>{UNINSTALL_TITLE}</strong>
      </p>
      <p id="uninstall-detail" class="question-detail">
        {uninstallDetail(row.install_path, selectedKept(s))}
      </p>
      <div class="question-actions">
        <button type="button" class="danger" onClick={() => void page.uninstall()}>
          {UNINSTALL_CONFIRM}
        </button>
        <button ref={keep} type="button" class="secondary" onClick={() => page.askToUninstall(false)}>
          {UNINSTALL_KEEP}
        </button>
      </div>
    </div>
  );
}

const MIB = 1_048_576;

/** The Settings panel: "Limit download speed" (off or MB/s) and the game's launch options. */
export function SettingsPanel({ page, s }: { page: Page; s: PageState }) {
  const current = s.settings;
  const [limit, setLimit] = useState(() =>
    current?.download_speed_limit ? String(Math.round((current.download_speed_limit / MIB) * 10) / 10) : '',
  );
  const [options, setOptions] = useState(() => current?.launch_options?.[s.selected] ?? '');
  if (!s.settingsOpen) return null;
  return (
    <section class="notice settings-panel" aria-label="Settings">
      <h2 class="settings-title">Settings</h2>
      <form
        onSubmit={(e) => {
          e.preventDefault();
          void page.saveSettings(limit, options);
        }}
      >
        <label class="field">
          <span>{LIMIT_LABEL} (MB/s, empty for off)</span>
          <input type="text" class="input" inputMode="decimal" value={limit} placeholder="Off" onInput={(e) => setLimit(e.currentTarget.value)} />
        </label>
        <p class="settings-now">Now: {limitText(current?.download_speed_limit ?? null)}</p>
        <label class="check">
          <input
            type="checkbox"
            checked={current?.keep_download ?? true}
            onChange={(e) => void page.setKeepDownload(e.currentTarget.checked)}
          />
          <span>{KEEP_DOWNLOAD_LABEL}</span>
        </label>
        <p class="settings-now">Kept now: {current?.kept_download_bytes ? sizeText(current.kept_download_bytes) : 'nothing'}</p>
        <label class="field">
          <span>{LAUNCH_OPTIONS_LABEL}</span>
          <input
            type="text"
            class="input mono"
            value={options}
            spellcheck={false}
            aria-describedby="launch-options-hint"
            onInput={(e) => setOptions(e.currentTarget.value)}
          />
        </label>
        <p class="settings-now settings-hint" id="launch-options-hint">
          {LAUNCH_OPTIONS_HINT}
        </p>
        <div class="question-actions">
          <button type="submit" class="secondary">
            Save
          </button>
          <button type="button" class="secondary" onClick={() => void page.openSettings(false)}>
            Close
          </button>
        </div>
      </form>
    </section>
  );
}
