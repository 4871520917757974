// The game's life after its install, on the home screen: the paused download's row, the
// small game menu (Open folder, Verify files, Move…, Uninstall…) with the uninstall question, and the Settings panel
// (speed limit, launch options) opened from the account menu.

import { Fragment } from 'preact';
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import type { Page, PageState, SettingsFailure } from './page';
import { Dialog } from './dialog';
import {
  CLOSE_QUESTION,
  DISCARD,
  KEEP_DOWNLOAD_LABEL,
  KEEP_INSTALLING,
  PAUSE_AND_QUIT,
  keptDownload,
  keptIsStale,
  staleKeptText,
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
import { ratioPercent, sizeText, VERIFY_FILES } from './rules';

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
  const release = s.releases.release[s.selected];
  const offered = release.status === 'ready' && release.manifest ? release.manifest : null;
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
      {keptIsStale(kept, offered) && <p class="bar-rate paused-stale">{staleKeptText(release.manifest?.version ?? null)}</p>}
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

/** The game menu's entries, in the order they stand. */
export const OPEN_FOLDER = 'Open folder';
export const GAME_MENU = 'Manage';

interface GameMenuItem {
  label: string;
  title?: string;
  disabled: boolean;
  run: () => void;
}

/**
 * Open folder, Verify files, Move… and Uninstall… for an installed game, in one small menu
 * beside the install location. It behaves as menus do for the keyboard: Enter, Space or
 * the arrows open it on an entry, the arrows, Home and End move between its entries,
 * Escape folds it and gives the focus back to its button, Tab folds it and moves on.
 */
export function GameMenu({ page, s }: { page: Page; s: PageState }) {
  const [open, setOpen] = useState(false);
  const toggle = useRef<HTMLButtonElement>(null);
  const menu = useRef<HTMLDivElement>(null);
  const wrap = useRef<HTMLDivElement>(null);
  // Which entry takes the focus once the menu is drawn.
  const focusAt = useRef<'first' | 'last' | null>(null);
  const locked = s.busy || s.installing !== null;
  const row = s.report?.installations?.[s.selected];
  const installed = row?.game_installed === true;

  const entries = (): HTMLButtonElement[] =>
    [...(menu.current?.querySelectorAll<HTMLButtonElement>('[role="menuitem"]') ?? [])].filter((b) => !b.disabled);

  // The entry takes the focus as the menu is drawn, before the next key arrives.
  useLayoutEffect(() => {
    if (!open || focusAt.current === null) return;
    const list = entries();
    (focusAt.current === 'first' ? list[0] : list[list.length - 1])?.focus();
    focusAt.current = null;
  }, [open]);

  useEffect(() => {
    if (!open) return;
    // A press anywhere outside folds the menu, as menus do.
    const onPress = (e: PointerEvent) => {
      if (!wrap.current?.contains(e.target as Node)) setOpen(false);
    };
    document.addEventListener('pointerdown', onPress);
    return () => document.removeEventListener('pointerdown', onPress);
  }, [open]);

  useEffect(() => {
    if (!installed) setOpen(false);
  }, [installed]);

  if (!installed) return null;

  const items: GameMenuItem[] = [
    { label: OPEN_FOLDER, title: 'Open the game folder', disabled: false, run: () => void page.openGameFolder() },
    {
      label: VERIFY_FILES,
      title: 'Check the installed files against the installed release',
      disabled: locked || s.playing,
      run: () => void page.verifyFiles(),
    },
    { label: MOVE, disabled: locked || s.playing, run: () => void page.moveGame() },
    { label: UNINSTALL, disabled: locked || s.playing, run: () => page.askToUninstall(true) },
  ];

  const show = (at: 'first' | 'last') => {
    focusAt.current = at;
    if (open) {
      const list = entries();
      (at === 'first' ? list[0] : list[list.length - 1])?.focus();
      focusAt.current = null;
    } else setOpen(true);
  };
  const fold = (refocus: boolean) => {
    // The focus goes back to the button before the entry under it disappears.
    if (refocus) toggle.current?.focus();
    setOpen(false);
  };
  const onButtonKey = (e: KeyboardEvent) => {
    if (e.key === 'ArrowDown' || e.key === 'Enter' || e.key === ' ') {
      e.preventDefault();
      show('first');
    } else if (e.key === 'ArrowUp') {
      e.preventDefault();
      show('last');
    } else if (e.key === 'Escape' && open) {
      e.preventDefault();
      e.stopPropagation();
      fold(true);
    }
  };
  const onMenuKey = (e: KeyboardEvent) => {
    const list = entries();
    const at = list.indexOf(document.activeElement as HTMLButtonElement);
    const go = (i: number) => {
      e.preventDefault();
      list[(i + list.length) % list.length]?.focus();
    };
    if (e.key === 'ArrowDown') go(at + 1);
    else if (e.key === 'ArrowUp') go(at < 0 ? list.length - 1 : at - 1);
    else if (e.key === 'Home') go(0);
    else if (e.key === 'End') go(list.length - 1);
    else if (e.key === 'Escape') {
      e.preventDefault();
      e.stopPropagation();
      fold(true);
    } else if (e.key === 'Tab') setOpen(false);
  };

  return (
    <div class="game-menu" ref={wrap}>
      <button
        ref={toggle}
        type="button"
        class="link game-menu-button"
        aria-haspopup="menu"
        aria-expanded={open}
        aria-controls="game-menu"
        onClick={() => {
          // A click (or a key the browser turns into one) that did not come through the keys above.
          if (open) setOpen(false);
          else show('first');
        }}
        onKeyDown={onButtonKey}
      >
        {GAME_MENU}
        <span class="caret" aria-hidden="true">
          {' '}▾
        </span>
      </button>
      {open && (
        <div class="menu" id="game-menu" role="menu" aria-label="Game" ref={menu} onKeyDown={onMenuKey}>
          {items.map((item) => (
            <button
              key={item.label}
              type="button"
              role="menuitem"
              class="menu-action"
              title={item.title}
              disabled={item.disabled}
              tabIndex={-1}
              onClick={() => {
                fold(true);
                item.run();
              }}
            >
              {item.label}
            </button>
          ))}
        </div>
      )}
    </div>
  );
}

/**
 * The install and resume labels keep each figure whole: "59 MB" never breaks between the
 * number and its unit, nor "under 1 MB" inside itself, when the button's line wraps.
 */
export function unbrokenFigures(label: string): string {
  return label.replace(/\b(under )?(\d[\d.,]*) (MB|GB|KB|B|%)(?=$|[^\w])/g, (_m, under: string | undefined, n: string, unit: string) =>
    `${under ? 'under\u00a0' : ''}${n}\u00a0${unit}`,
  );
}

/** The uninstall question: what goes, what stays, and nothing removed before "Uninstall". */
export function UninstallQuestion({ page, s }: { page: Page; s: PageState }) {
  const row = s.report?.installations?.[s.selected];
  if (!s.askUninstall || !row?.game_installed) return null;
  return (
    <Dialog
      alert
      class="question uninstall-question"
      labelledBy="uninstall-title"
      describedBy="uninstall-detail"
      returnTo=".game-menu-button"
      onClose={() => page.askToUninstall(false)}
    >
      <h2 id="uninstall-title" class="dialog-title">
        {UNINSTALL_TITLE}
      </h2>
      <p id="uninstall-detail" class="question-detail">
        <BreakablePath text={uninstallDetail(row.install_path, selectedKept(s))} path={row.install_path} />
      </p>
      <div class="question-actions">
        <button type="button" class="danger" onClick={() => void page.uninstall()}>
          {UNINSTALL_CONFIRM}
        </button>
        <button type="button" class="secondary" data-autofocus onClick={() => page.askToUninstall(false)}>
          {UNINSTALL_KEEP}
        </button>
      </div>
    </Dialog>
  );
}

/**
 * `text` with the `path` in it: the path may wrap after each "/", not inside a folder's name.
 * The break chances add no text.
 */
function BreakablePath({ text, path }: { text: string; path: string }) {
  const at = path === '' ? -1 : text.indexOf(path);
  if (at < 0) return <>{text}</>;
  const parts = path.split(/(?<=\/)/);
  return (
    <>
      {text.slice(0, at)}
      <span class="mono question-path">
        {parts.map((part, i) => (
          <Fragment key={i}>
            {i > 0 && <wbr />}
            {part}
          </Fragment>
        ))}
      </span>
      {text.slice(at + path.length)}
    </>
  );
}

const MIB = 1_048_576;

/**
 * The Settings dialog: "Limit download speed" (off or MB/s), the game's launch options and
 * whether to keep the last download. Nothing is saved before Save; a refusal stands under
 * the field it is about, said at once, and the dialog stays open on that field.
 */
export function SettingsPanel({ page, s }: { page: Page; s: PageState }) {
  const current = s.settings;
  const [limit, setLimit] = useState(() =>
    current?.download_speed_limit ? String(Math.round((current.download_speed_limit / MIB) * 10) / 10) : '',
  );
  const [options, setOptions] = useState(() => current?.launch_options?.[s.selected] ?? '');
  const [keep, setKeep] = useState<boolean | undefined>(undefined);
  const [failure, setFailure] = useState<SettingsFailure | null>(null);
  const [saving, setSaving] = useState(false);
  const limitInput = useRef<HTMLInputElement>(null);
  const optionsInput = useRef<HTMLInputElement>(null);
  const keepInput = useRef<HTMLInputElement>(null);
  useEffect(() => {
    // The refused field takes the focus, its sentence beside it.
    if (failure?.field === 'limit') limitInput.current?.focus();
    else if (failure?.field === 'options') optionsInput.current?.focus();
    else if (failure?.field === 'keep') keepInput.current?.focus();
  }, [failure]);
  if (!s.settingsOpen) return null;
  const keepShown = keep ?? current?.keep_download ?? true;
  const errorOf = (field: SettingsFailure['field']) => (failure?.field === field ? failure.sentence : undefined);
  const described = (field: SettingsFailure['field'], hint?: string) =>
    [failure?.field === field ? `settings-${field}-error` : null, hint].filter((x) => x).join(' ') || undefined;
  return (
    <Dialog class="settings-panel" labelledBy="settings-title" returnTo=".account-button" onClose={() => void page.openSettings(false)}>
      <h2 class="settings-title dialog-title" id="settings-title">
        Settings
      </h2>
      <form
        noValidate
        onSubmit={async (e) => {
          e.preventDefault();
          if (saving) return;
          setSaving(true);
          const outcome = await page.saveSettings(limit, options, keep);
          setSaving(false);
          setFailure(outcome);
        }}
      >
        <div class="settings-field">
          <label class="field" for="settings-limit">
            <span>{LIMIT_LABEL} (MB/s, empty for off)</span>
          </label>
          <input
            ref={limitInput}
            id="settings-limit"
            type="text"
            class="input"
            inputMode="decimal"
            value={limit}
            placeholder="Off"
            data-autofocus
            aria-invalid={errorOf('limit') !== undefined ? 'true' : undefined}
            aria-describedby={described('limit', 'settings-limit-now')}
            onInput={(e) => setLimit(e.currentTarget.value)}
          />
          <FieldError id="settings-limit-error" text={errorOf('limit')} />
          <p class="settings-now" id="settings-limit-now">
            Now: {limitText(current?.download_speed_limit ?? null)}
          </p>
        </div>
        <div class="settings-field">
          <label class="field" for="settings-options">
            <span>{LAUNCH_OPTIONS_LABEL}</span>
          </label>
          <input
            ref={optionsInput}
            id="settings-options"
            type="text"
            class="input mono"
            value={options}
            spellcheck={false}
            aria-invalid={errorOf('options') !== undefined ? 'true' : undefined}
            aria-describedby={described('options', 'launch-options-hint')}
            onInput={(e) => setOptions(e.currentTarget.value)}
          />
          <FieldError id="settings-options-error" text={errorOf('options')} />
          <p class="settings-now settings-hint" id="launch-options-hint">
            {LAUNCH_OPTIONS_HINT}
          </p>
        </div>
        <div class="settings-keep">
          <label class="check">
            <input
              ref={keepInput}
              type="checkbox"
              checked={keepShown}
              aria-invalid={errorOf('keep') !== undefined ? 'true' : undefined}
              aria-describedby={described('keep')}
              onChange={(e) => setKeep(e.currentTarget.checked)}
            />
            <span>{KEEP_DOWNLOAD_LABEL}</span>
          </label>
          <FieldError id="settings-keep-error" text={errorOf('keep')} />
          <p class="settings-kept">Kept now: {current?.kept_download_bytes ? sizeText(current.kept_download_bytes) : 'nothing'}</p>
        </div>
        <FieldError id="settings-form-error" text={errorOf('form')} />
        <div class="question-actions">
          <button type="submit" class="secondary" disabled={saving}>
            Save
          </button>
          <button type="button" class="secondary" onClick={() => void page.openSettings(false)}>
            Close
          </button>
        </div>
      </form>
    </Dialog>
  );
}

/** A field's own problem, beside it; said at once. */
export function FieldError({ id, text }: { id: string; text: string | undefined }) {
  if (text === undefined) return null;
  return (
    <p id={id} class="field-error" role="alert">
      {text}
    </p>
  );
}
