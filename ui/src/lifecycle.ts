// The texts and small rules of the game's life after its install: a paused download and
// its Resume, the speed limit as the Settings panel shows and reads it, the uninstall
// question and the move's progress label. Pure functions, so the page and its tests share them.

import { amountText, ratioPercent, sizeText, type Manifest } from './rules';

const MIB = 1_048_576;

export const PAUSE = 'Pause';
export const DISCARD = 'Discard';
export const UNINSTALL = 'Uninstall…';
export const MOVE = 'Move…';
export const LIMIT_LABEL = 'Limit download speed';
export const KEEP_DOWNLOAD_LABEL = 'Keep the last download for faster updates and repairs';
export const LAUNCH_OPTIONS_LABEL = 'Launch options';
export const LAUNCH_OPTIONS_HINT = "Given to the game after the launcher's own; quotes keep words together.";
export const MOVE_PICK_TITLE = 'Choose where to move Veltaris Next';
export const UNINSTALL_TITLE = 'Uninstall Veltaris?';
export const UNINSTALL_CONFIRM = 'Uninstall';
export const UNINSTALL_KEEP = 'Keep the game';
export const UNINSTALLED = 'Veltaris was uninstalled. Your pilot data stays on this computer.';
export const CLOSE_QUESTION = 'An installation is running. Pause it and quit?';
export const PAUSE_AND_QUIT = 'Pause and quit';
export const KEEP_INSTALLING = 'Keep installing';

/**
 * A download kept on disk: the state report's `download_kept` of `download_size` bytes and,
 * when the native side knows it, `download_sha256`, the digest of the package the bytes were
 * started for.
 */
export interface KeptDownload {
  kept: number;
  size: number;
  sha256?: string;
}

function count(v: unknown): number | null {
  return typeof v === 'number' && Number.isFinite(v) && v >= 0 ? v : null;
}

/** The kept download an installation row reports, or null. */
export function keptDownload(row: unknown): KeptDownload | null {
  if (typeof row !== 'object' || row === null) return null;
  const r = row as { download_kept?: unknown; download_size?: unknown; download_sha256?: unknown };
  const kept = count(r.download_kept);
  const size = count(r.download_size);
  if (kept === null || size === null || size <= 0 || kept <= 0) return null;
  const out: KeptDownload = { kept: Math.min(kept, size), size };
  if (typeof r.download_sha256 === 'string' && r.download_sha256 !== '') out.sha256 = r.download_sha256;
  return out;
}

/** "Paused · 42% of 1.2 GB": the percent spelt as the download's own "Downloading 42%". */
export function pausedText(k: KeptDownload): string {
  return `Paused · ${ratioPercent(k.kept, k.size) ?? 0}% of ${sizeText(k.size)}`;
}

/** Two SHA-256 texts name the same bytes: same length, equal ignoring ASCII letter case. */
function sameDigest(a: string, b: string): boolean {
  return a.length === b.length && a.toLowerCase() === b.toLowerCase();
}

/**
 * Whether the kept bytes belong to another package than the release offered now (the release
 * changed while the download was paused): they cannot be taken up, the download starts over.
 * The package is judged by its digest, so a new release of the very same size is told apart;
 * a release without a digest cannot take up kept bytes at all. Only when the kept bytes name
 * no digest (a complete package) does the size decide.
 */
export function keptIsStale(k: KeptDownload, release: Pick<Manifest, 'sizeBytes' | 'sha256'> | null): boolean {
  if (release === null) return false;
  if (k.sha256 !== undefined) return !release.sha256 || !sameDigest(k.sha256, release.sha256);
  return release.sizeBytes > 0 && k.size !== release.sizeBytes;
}

/** The main action when the kept bytes cannot be used: "Start over · 4 MB". */
export function startOverLabel(releaseSize: number): string {
  return `Start over · ${amountText(releaseSize)}`;
}

/** Said under the paused bar when Resume would start over, and why. */
export function staleKeptText(version: string | null): string {
  return version
    ? `A new release (${version}) came out while the download was paused, so it starts over.`
    : 'The release changed while the download was paused, so it starts over.';
}

/** The pilot's own Pause, said plainly: the bytes stay and Resume takes them up. */
export const PAUSED_INFO = 'Download paused. Resume continues where it stopped.';

/** "Resume · 700 MB left"; just "Resume" when the whole package is kept (paused while it unpacked). */
export function resumeLabel(k: KeptDownload): string {
  const left = k.size - k.kept;
  return left > 0 ? `Resume · ${amountText(left)} left` : 'Resume';
}

/** The limit as the panel shows it: "5.0 MB/s", or "Off". */
export function limitText(bytesPerSecond: number | null): string {
  if (bytesPerSecond === null || !(bytesPerSecond > 0)) return 'Off';
  return `${(bytesPerSecond / MIB).toFixed(1)} MB/s`;
}

/** The rate line's tail while a limit holds: " · limited". */
export function limitedSuffix(bytesPerSecond: number | null): string {
  return bytesPerSecond !== null && bytesPerSecond > 0 ? ' · limited' : '';
}

/**
 * The rate line while a limit holds: "5.0 MB/s · limited · about 2 min left". The waiting
 * line and a line without a limit stay as they are.
 */
export function limitedLine(line: string | null, bytesPerSecond: number | null, waiting: string): string | null {
  if (line === null || line === waiting || limitedSuffix(bytesPerSecond) === '') return line;
  const [speed, ...rest] = line.split(' · ');
  return [`${speed}${limitedSuffix(bytesPerSecond)}`, ...rest].join(' · ');
}

/** The limit field's text for the native side: the MB/s number as typed, trimmed. */
export function limitArgument(typed: string): string | null {
  const t = typed.trim();
  return t === '' ? null : t;
}

/** The uninstall question's body: what goes and what stays. */
export function uninstallDetail(path: string, kept: KeptDownload | null): string {
  const goes = kept ? 'the game and its kept download' : 'the game';
  return (
    `This removes ${goes} from ${path}. ` +
    'Your pilot data folder stays: the launcher never deletes it.'
  );
}

/** Label under the bar while a move copies: "Moving Veltaris… 42 %". */
export function moveLabel(done: number, total: number): string {
  const pct = ratioPercent(done, total);
  return pct === null ? 'Moving Veltaris…' : `Moving Veltaris… ${pct}%`;
}

/** How long the window may be away before its return looks for game updates. */
export const FOCUS_RECHECK_MS = 10 * 60_000;
/** Game updates are looked for this often while the launcher runs. */
export const RECHECK_EVERY_MS = 30 * 60_000;

/** Whether a return of the focus after `awayMs` should look for game updates. */
export function recheckOnFocus(awayMs: number): boolean {
  return awayMs >= FOCUS_RECHECK_MS;
}
