// Pure rules of the page: the texts and decisions that depend only on their inputs.
// Everything here is free of the DOM and of the bridge, so it is tested as tables.

export type SimulatorId = 'classic' | 'next';
export const SIMULATORS: readonly SimulatorId[] = ['classic', 'next'];

export interface AccountInfo {
  email: string;
  remember?: boolean;
  active: boolean;
  ready: boolean;
}

export interface InstallationInfo {
  installed_version: string | null;
  game_installed: boolean;
  install_path: string;
}

export interface AuthState {
  email: string | null;
  accounts: AccountInfo[];
  installed_version?: string | null;
  game_installed?: boolean;
  install_path?: string;
  installations?: Partial<Record<SimulatorId, InstallationInfo>>;
  /** Present only when the launcher may not use its settings (they belong to another user): the sentence every sign-in fails with. */
  settings_error?: string;
}

export interface ContentFile {
  name: string;
  url: string;
  sha256: string;
  sizeBytes: number;
}

export interface Manifest {
  simulator?: SimulatorId;
  version: string;
  downloadUrl: string;
  sizeBytes: number;
  sha256?: string | null;
  shellVersion?: string | null;
  content?: ContentFile[];
  patchNotes?: string | null;
  /** The launcher's own member: bytes of free room its check before the download asks for. */
  room_needed?: number;
}

export type Phase = 'download' | 'content' | 'install' | 'verify' | 'move' | 'done';

export interface Progress {
  simulator: SimulatorId;
  phase: Phase;
  downloaded: number;
  total: number;
  /** In the "install" phase: "unpack" while the package unpacks, "swap" once the new game replaces the old. */
  step?: 'unpack' | 'swap';
}

export type ReleaseStatus = 'loading' | 'ready' | 'unavailable' | 'error';

export interface ReleaseState {
  status: ReleaseStatus;
  manifest: Manifest | null;
}

const GIB = 1_073_741_824;
const MIB = 1_048_576;

function isRecord(v: unknown): v is Record<string, unknown> {
  return typeof v === 'object' && v !== null && !Array.isArray(v);
}

function isCount(v: unknown): v is number {
  return typeof v === 'number' && Number.isFinite(v) && v >= 0;
}

/** Rounds to a whole number, halves up (2.5 → 3). */
function roundHalfUp(x: number): number {
  return Math.floor(x + 0.5);
}

/** Byte count as the pilot reads it: "1.5 GB", "500 MB", "0 MB". The separator is always a point. */
export function sizeText(n: number): string {
  if (!Number.isFinite(n) || n <= 0) return '0 MB';
  const g = n / GIB;
  if (g >= 1) return `${(roundHalfUp(g * 10) / 10).toFixed(1)} GB`;
  return `${roundHalfUp(n / MIB)} MB`;
}

/**
 * A size on a button: as `sizeText`, except that a few bytes are not "0 MB" (which reads
 * as nothing to download) but "under 1 MB".
 */
export function amountText(n: number): string {
  const text = sizeText(n);
  return text === '0 MB' && Number.isFinite(n) && n > 0 ? 'under 1 MB' : text;
}

/** Whole percent of done / total, halves up, at most 100; none when the total is unknown. */
export function ratioPercent(done: number, total: number): number | null {
  if (!isCount(total) || total <= 0 || !isCount(done)) return null;
  return Math.min(100, roundHalfUp((done / total) * 100));
}

/** Percent of an installation's progress, or null when it is unknown (no payload, total 0). */
export function progressPercent(p: Progress | null | undefined): number | null {
  if (!p) return null;
  return ratioPercent(p.downloaded, p.total);
}

/** Percent of the launcher's own update download: 0 while the length is unknown. */
export function updatePercent(received: number, total: number): number {
  return ratioPercent(received, total) ?? 0;
}

/** Label under the installation's progress bar. */
export function progressLabel(p: Progress): string {
  if (p.phase === 'install') return 'Installing Veltaris…';
  const pct = progressPercent(p);
  if (p.phase === 'move') return pct === null ? 'Moving Veltaris…' : `Moving Veltaris… ${pct}%`;
  if (p.phase === 'verify') {
    return pct === null ? 'Verifying files…' : `Verifying files ${pct}% · ${sizeText(p.downloaded)} / ${sizeText(p.total)}`;
  }
  if (pct === null) return 'Downloading Veltaris…';
  return `Downloading ${pct}% · ${sizeText(p.downloaded)} / ${sizeText(p.total)}`;
}

const NO_INSTALLATION: InstallationInfo = { installed_version: null, game_installed: false, install_path: '' };

function readInstallation(v: unknown): InstallationInfo | null {
  if (!isRecord(v)) return null;
  return {
    installed_version: typeof v.installed_version === 'string' ? v.installed_version : null,
    game_installed: v.game_installed === true,
    install_path: typeof v.install_path === 'string' ? v.install_path : '',
  };
}

/** The state report's installation row of a simulator; an absent row reads as "not installed". */
export function installationRow(report: AuthState | null, sim: SimulatorId): InstallationInfo {
  if (!report) return NO_INSTALLATION;
  const rows = report.installations;
  if (isRecord(rows)) return readInstallation(rows[sim]) ?? NO_INSTALLATION;
  // Older reports carry only the classic row, in the top-level members.
  if (sim === 'classic') return readInstallation(report) ?? NO_INSTALLATION;
  return NO_INSTALLATION;
}

export function isSignedIn(report: AuthState | null): boolean {
  return !!report && typeof report.email === 'string' && report.email !== '';
}

/** The sentence of settings the launcher may not use, shown before the pilot tries to sign in; null when all is well. */
export function settingsError(report: AuthState | null): string | null {
  const sentence = report?.settings_error;
  return typeof sentence === 'string' && sentence !== '' ? sentence : null;
}

export function rememberedAccounts(report: AuthState | null): AccountInfo[] {
  return report && Array.isArray(report.accounts) ? report.accounts : [];
}

export type Screen = 'update' | 'start' | 'roster' | 'form' | 'home';

/**
 * Which screen the page shows; the first rule that matches wins. Until the start-up has
 * stored its first state report (`starting`), nothing is known about the pilot: a neutral
 * start screen, never a sign-in form a signed-in pilot would take for being signed out.
 */
export function chooseScreen(s: {
  updateText: string | null;
  report: AuthState | null;
  adding: boolean;
  starting?: boolean;
  prompt?: string | null;
}): Screen {
  if (s.updateText !== null) return 'update';
  if (s.starting) return 'start';
  if (!isSignedIn(s.report) || s.adding) {
    return rememberedAccounts(s.report).length > 0 && !s.adding ? 'roster' : 'form';
  }
  // A signed-in pilot asked for a password (a session that expired, or a pilot picked in the
  // account menu) is asked on the home screen itself, in its password dialog.
  return 'home';
}

/** What installing the offered release downloads (the launcher's update_size). */
export interface UpdateSize {
  download: number;
  total: number;
}

export interface PrimaryInputs {
  installation: InstallationInfo;
  release: ReleaseState;
  /** What the update would download, once the launcher has said. */
  updateSize?: UpdateSize | null;
  /** The installing simulator is the selected one. */
  installingSelected: boolean;
  launching: boolean;
  locked: boolean;
  /** A game started by the launcher is running. */
  playing?: boolean;
}

export interface PrimaryButton {
  label: string;
  enabled: boolean;
  action: 'launch' | 'install';
}

export function latestVersion(release: ReleaseState): string | null {
  return release.manifest ? release.manifest.version : null;
}

/** Any textual difference counts, older or newer; a game without a recorded version differs from every release. */
export function updateAvailable(installation: InstallationInfo, release: ReleaseState): boolean {
  const latest = latestVersion(release);
  return (
    installation.game_installed &&
    release.status === 'ready' &&
    !!latest &&
    latest !== installation.installed_version
  );
}

export function canPlay(installation: InstallationInfo, release: ReleaseState): boolean {
  return installation.game_installed && !updateAvailable(installation, release) && release.status !== 'unavailable';
}

/** The home screen's one primary button: install, update or play. */
export function primaryButton(i: PrimaryInputs): PrimaryButton {
  const ready = i.release.status === 'ready';
  // While the game runs nothing may replace its files; Play asks before a second copy.
  if (i.playing) return { label: 'Playing…', enabled: !i.locked, action: 'launch' };
  if (canPlay(i.installation, i.release)) {
    if (i.launching) return { label: 'Launching Veltaris…', enabled: false, action: 'launch' };
    return { label: 'Play Veltaris', enabled: !i.locked, action: 'launch' };
  }
  if (i.installingSelected) return { label: 'Installing Veltaris…', enabled: false, action: 'install' };
  if (i.release.status === 'unavailable') return { label: 'Not available', enabled: false, action: 'install' };
  if (i.release.status === 'loading') return { label: 'Checking release…', enabled: false, action: 'install' };
  if (updateAvailable(i.installation, i.release)) {
    return { label: updateLabel(i.release.manifest, i.updateSize), enabled: ready && !i.locked, action: 'install' };
  }
  const m = i.release.manifest;
  let size = '';
  if (m) {
    size = ` · ${amountText(m.sizeBytes)}`;
    const room = installRoom(m);
    if (room !== null) size += ` · needs ${amountText(room)} free`;
  }
  return { label: `Install Veltaris${size}`, enabled: ready && !i.locked, action: 'install' };
}

/**
 * The update button: "Update to 2.5.0 · 38 MB to download (of 1.2 GB)" when only the changed
 * entries come, "Update to 2.5.0 · 1.2 GB to download" when the whole package does.
 */
export function updateLabel(m: Manifest | null, size: UpdateSize | null | undefined): string {
  if (!m) return 'Update Veltaris';
  const total = size && isCount(size.total) ? size.total : m.sizeBytes;
  const download = size && isCount(size.download) ? Math.min(size.download, total) : total;
  const of = download < total ? ` (of ${sizeText(total)})` : '';
  return `Update to ${m.version} · ${download === 0 ? 'nothing' : amountText(download)} to download${of}`;
}

/**
 * The room the installation needs, as the launcher's free-space check before the download
 * asks for it (the manifest reply's `room_needed`, worked out on the native side from
 * what is on disk already); none when the reply does not carry it.
 */
export function installRoom(m: Manifest): number | null {
  return isCount(m.room_needed) ? m.room_needed : null;
}

/** Text of the "Installed" version cell. */
export function installedText(installation: InstallationInfo): string {
  if (!installation.game_installed) return 'Not installed';
  return installation.installed_version || 'Installed';
}

/** Text of the "Latest release" version cell. */
export function latestText(release: ReleaseState): string {
  if (release.status === 'loading') return 'Checking…';
  if (release.status === 'unavailable') return 'Unavailable';
  return latestVersion(release) || 'Unable to check';
}

// ---- Release checks: the newest check of a simulator wins. ----

export type ReleaseBook = {
  counter: Record<SimulatorId, number>;
  release: Record<SimulatorId, ReleaseState>;
};

export function initialReleaseBook(): ReleaseBook {
  return {
    counter: { classic: 0, next: 0 },
    release: {
      classic: { status: 'loading', manifest: null },
      next: { status: 'loading', manifest: null },
    },
  };
}

/** Starts a check: bumps the counter and shows "loading"; the stored manifest stays. */
export function startReleaseCheck(book: ReleaseBook, sim: SimulatorId): { book: ReleaseBook; ticket: number } {
  const ticket = book.counter[sim] + 1;
  return {
    ticket,
    book: {
      counter: { ...book.counter, [sim]: ticket },
      release: { ...book.release, [sim]: { status: 'loading', manifest: book.release[sim].manifest } },
    },
  };
}

/**
 * The launcher's room figure read again after an attempt that left bytes on disk (a part
 * file, a kept package): taken into the stored manifest only while no release check has
 * started since `ticket` and the reply names the release that is shown; otherwise the
 * book comes back unchanged.
 */
export function settleRoom(book: ReleaseBook, sim: SimulatorId, ticket: number, reply: unknown): ReleaseBook {
  const shown = book.release[sim].manifest;
  const read = readManifest(reply);
  if (book.counter[sim] !== ticket || shown === null || read === null || read.version !== shown.version) return book;
  if (!isCount(read.room_needed) || read.room_needed === shown.room_needed) return book;
  return { ...book, release: { ...book.release, [sim]: { ...book.release[sim], manifest: { ...shown, room_needed: read.room_needed } } } };
}

/** What a `get_manifest` call gave. */
export type ReleaseOutcome = { kind: 'reply'; value: unknown } | { kind: 'failure' };

function readManifest(v: unknown): Manifest | null {
  if (!isRecord(v) || typeof v.version !== 'string' || !isCount(v.sizeBytes)) return null;
  return v as unknown as Manifest;
}

/**
 * Applies a check's outcome unless a newer check of the same simulator started meanwhile
 * (then the book comes back unchanged). A manifest makes the release ready, null makes it
 * unavailable, a failure (or a reply that is not a manifest) makes it an error and keeps
 * the last manifest.
 */
export function settleReleaseCheck(
  book: ReleaseBook,
  sim: SimulatorId,
  ticket: number,
  outcome: ReleaseOutcome,
): ReleaseBook {
  if (book.counter[sim] !== ticket) return book;
  let next: ReleaseState;
  if (outcome.kind === 'reply' && outcome.value === null) {
    next = { status: 'unavailable', manifest: null };
  } else {
    const manifest = outcome.kind === 'reply' ? readManifest(outcome.value) : null;
    next = manifest
      ? { status: 'ready', manifest }
      : { status: 'error', manifest: book.release[sim].manifest };
  }
  return { counter: book.counter, release: { ...book.release, [sim]: next } };
}

// ---- Installation progress events. ----

const PHASES: readonly string[] = ['download', 'content', 'install', 'verify', 'move', 'done'];

/**
 * Reads one "install-progress" payload. Gives null when it must change nothing: a payload
 * of the wrong shape, or one for a simulator that is not offered. A payload without
 * `simulator` belongs to `classic`.
 */
export function acceptProgress(payload: unknown, offered: readonly SimulatorId[]): Progress | null {
  if (!isRecord(payload)) return null;
  const sim = payload.simulator === undefined ? 'classic' : payload.simulator;
  if (sim !== 'classic' && sim !== 'next') return null;
  if (!offered.includes(sim)) return null;
  const { phase, downloaded, total } = payload;
  if (typeof phase !== 'string' || !PHASES.includes(phase)) return null;
  if (!isCount(downloaded) || !isCount(total)) return null;
  const progress: Progress = { simulator: sim, phase: phase as Phase, downloaded, total };
  if (payload.step === 'unpack' || payload.step === 'swap') progress.step = payload.step;
  return progress;
}

// ---- Verify files and Repair. ----

/** The answer of "verify_files" when the installation has a record of its files. */
export interface VerifyReport {
  files: number;
  damaged: string[];
  missing: string[];
}

/** What the last file check found, as the home screen shows it. */
export type VerifyOutcome =
  | { kind: 'intact'; files: number }
  | { kind: 'damaged'; files: number; damaged: string[]; missing: string[] }
  /** The installation keeps no record of its files (installed by an older launcher). */
  | { kind: 'unrecorded' };

export const VERIFY_FILES = 'Verify files';
export const REPAIR = 'Repair';
export const REPAIR_FINISHED = 'Repair finished. Veltaris was installed again.';
export const UNRECORDED_HEADLINE = 'This installation has no record of its files to check against.';
export const UNRECORDED_DETAIL = 'Repair downloads Veltaris again and records its files.';
export const DAMAGED_DETAIL = 'Repair downloads Veltaris again and replaces them.';

/**
 * What Repair will do, said before it is pressed: from the package kept beside the game
 * (nothing to download), or by downloading the release again, with its size when known.
 */
export function repairDetail(kind: 'damaged' | 'unrecorded', keptBytes: number, downloadBytes: number | null): string {
  if (keptBytes > 0) {
    return kind === 'damaged'
      ? 'Repair takes them from the kept download of this release: nothing to download.'
      : 'Repair installs the kept download of this release again and records its files: nothing to download.';
  }
  const size = downloadBytes !== null && downloadBytes > 0 ? ` (${amountText(downloadBytes)})` : '';
  return kind === 'damaged'
    ? `Repair downloads Veltaris again${size} and replaces them.`
    : `Repair downloads Veltaris again${size} and records its files.`;
}

export function intactText(files: number): string {
  return `All ${files} files are intact.`;
}

/**
 * How many of the checked files are not as installed, in plain words: "1 file differs from
 * the installed release.", "2 files are missing.", "3 files differ and 1 is missing."
 */
export function damageText(damaged: number, missing: number): string {
  const files = (n: number) => (n === 1 ? '1 file' : `${n} files`);
  const differ = damaged === 1 ? 'differs' : 'differ';
  const are = missing === 1 ? 'is' : 'are';
  if (missing === 0) return `${files(damaged)} ${differ} from the installed release.`;
  if (damaged === 0) return `${files(missing)} ${are} missing.`;
  return `${files(damaged)} ${differ} and ${missing} ${are} missing.`;
}

/** Reads the reply of "verify_files"; null when it is of no known shape. */
export function readVerifyReply(reply: unknown): VerifyOutcome | null {
  if (reply === null) return { kind: 'unrecorded' };
  if (!isRecord(reply)) return null;
  const { files, damaged, missing } = reply;
  const texts = (v: unknown): v is string[] => Array.isArray(v) && v.every((x) => typeof x === 'string');
  if (!isCount(files) || !texts(damaged) || !texts(missing)) return null;
  if (damaged.length === 0 && missing.length === 0) return { kind: 'intact', files };
  return { kind: 'damaged', files, damaged, missing };
}

/** The sentence of an installation the pilot cancelled: an info line, not an error. */
export const INSTALL_CANCELLED = 'Installation cancelled.';

/**
 * Whether the pilot may cancel the installation now: while a file downloads or the package
 * unpacks, never once the new game replaces the old one (nor when the launcher does not say).
 */
export function canCancel(p: Progress | null | undefined): boolean {
  if (!p) return false;
  if (p.phase === 'download' || p.phase === 'content' || p.phase === 'move') return true;
  return p.phase === 'install' && p.step === 'unpack';
}

// ---- The launcher's own update. ----

export function updatingText(version: string): string {
  return `Updating launcher to ${version}…`;
}

export function updatingPercentText(version: string, percent: number): string {
  return `Updating launcher to ${version}… ${percent}%`;
}

export const RESTARTING_TEXT = 'Restarting…';

/** How long the start-up waits for the launcher's update check before it goes on without it. */
export const UPDATE_CHECK_BUDGET_MS = 5_000;
/** How long a release check may show "Checking release…" before it counts as failed. */
export const RELEASE_CHECK_LIMIT_MS = 20_000;

/** The notice for an update offer that arrived after the start-up went on without it. */
export function updateReadyText(version: string): string {
  return `Launcher update ${version} is ready`;
}
export const RESTART_TO_UPDATE = 'Restart to update';

/** The account menu's footer: the running launcher and its own update check. */
export const LAUNCHER_NAME = 'Veltaris Launcher';
export const CHECK_LAUNCHER_UPDATES = 'Check for launcher updates';
export const CHECKING_LAUNCHER_UPDATES = 'Checking for launcher updates…';
export const LAUNCHER_UP_TO_DATE = 'The launcher is up to date.';
export const LAUNCHER_CHECK_FAILED = 'Couldn’t check for launcher updates.';

export interface UpdateCounters {
  received: number;
  total: number;
}

/**
 * Folds one updater event into the download counters; gives the new status text when
 * the event changes it. Events of an unknown name or shape change nothing.
 */
export function applyUpdaterEvent(
  version: string,
  counters: UpdateCounters,
  ev: unknown,
): { counters: UpdateCounters; text: string | null } {
  if (!isRecord(ev)) return { counters, text: null };
  const data = isRecord(ev.data) ? ev.data : {};
  switch (ev.event) {
    case 'Started':
      return { counters: { received: counters.received, total: isCount(data.contentLength) ? data.contentLength : 0 }, text: null };
    case 'Progress': {
      const chunk = isCount(data.chunkLength) ? data.chunkLength : 0;
      const next = { received: counters.received + chunk, total: counters.total };
      return { counters: next, text: updatingPercentText(version, updatePercent(next.received, next.total)) };
    }
    case 'Finished':
      return { counters, text: RESTARTING_TEXT };
    default:
      return { counters, text: null };
  }
}

/**
 * The sentence after a launcher update could not be applied, with the failure's own
 * words (an Error's message or the shell's sentence), "unknown error" when it has none.
 */
export function updateFailureSentence(version: string, failure: unknown, site: string): string {
  // The shell reports its failures as plain sentences: they are the real reason too.
  const reason =
    failure instanceof Error && failure.message
      ? failure.message
      : typeof failure === 'string' && failure.trim() !== ''
        ? failure
        : 'unknown error';
  return (
    `Launcher update to ${version} couldn't be applied (${reason}). ` +
    `Continuing with the current version — reinstall from ${site} to update.`
  );
}

// ---- Sign-in texts. ----

export type FormMode = 'sign-in' | 'create-account' | 'reset';

export function rememberHint(remember: boolean): string {
  return remember
    ? 'Stays signed in — anyone on this device can launch it.'
    : 'Asks for the password every time (keeps it locked).';
}

export function submitLabel(mode: FormMode, busy: boolean): string {
  if (busy) return 'Working…';
  if (mode === 'create-account') return 'Create account';
  if (mode === 'reset') return 'Send reset link';
  return 'Sign in';
}

export function rosterHint(a: AccountInfo): string {
  return a.ready ? 'Saved · click to enter' : 'Password required';
}

// ---- The form's own checks, before any request. ----

export const EMAIL_EMPTY = 'Enter your email address.';
export const EMAIL_MALFORMED = 'Enter an email address such as pilot@example.com.';
export const PASSWORD_EMPTY = 'Enter your password.';

// The shape a browser's e-mail field accepts (HTML's "valid e-mail address").
const EMAIL_SHAPE =
  /^[a-zA-Z0-9.!#$%&'*+/=?^_`{|}~-]+@[a-zA-Z0-9](?:[a-zA-Z0-9-]{0,61}[a-zA-Z0-9])?(?:\.[a-zA-Z0-9](?:[a-zA-Z0-9-]{0,61}[a-zA-Z0-9])?)*$/;

/**
 * What is wrong with the form's fields before they are sent: an empty or malformed e-mail
 * (surrounding white space is not counted: the launcher trims it), an empty password
 * (except when asking for a reset link, which sends none). Passwords are never judged
 * beyond being empty.
 */
export function checkFields(mode: FormMode, email: string, password: string): { email?: string; password?: string } {
  const out: { email?: string; password?: string } = {};
  const trimmed = email.trim();
  if (trimmed === '') out.email = EMAIL_EMPTY;
  else if (!EMAIL_SHAPE.test(trimmed)) out.email = EMAIL_MALFORMED;
  if (mode !== 'reset' && password === '') out.password = PASSWORD_EMPTY;
  return out;
}

export function menuHint(a: AccountInfo): string {
  if (a.active) return 'Active';
  return a.ready ? 'Saved' : 'Password';
}

/** A command failure as the sentence to show: the bridge rejects with plain strings. */
export function failureText(e: unknown): string {
  if (typeof e === 'string') return e;
  if (e instanceof Error) return e.message;
  return String(e);
}

// ---- Failures the pilot can act on. ----

export interface FailureHeadline {
  /** One plain sentence shown above the command's own sentence. */
  headline: string;
  /** Whether doing the same again can help (the cause may go away by itself or by the pilot's hand). */
  retry: boolean;
}

export const HEADLINE_UNREACHABLE = "Can't reach the Veltaris servers. Check your internet connection.";
export const HEADLINE_CUT_SHORT = 'The connection broke off before the transfer finished. Try again.';
/** A game download keeps what arrived: the next attempt takes it up from there. */
export const HEADLINE_DOWNLOAD_CUT = 'The download broke off before it finished. Resume to continue where it stopped.';
export const HEADLINE_DISK_FULL = 'The disk is full. Free up some space, then try again.';
export const HEADLINE_SERVER_ERROR = 'The Veltaris servers ran into a problem. Try again in a few minutes.';
export const HEADLINE_NOT_WRITABLE = "The launcher can't write to that folder. Choose another folder or check its permissions.";
/** A reply of the sign-in service that is not its own: an outage page, a proxy's answer. */
export const HEADLINE_AUTH_OUTAGE = 'The Veltaris sign-in service is not answering properly. Try again in a few minutes.';
/** Any other server whose reply could not be read. */
export const HEADLINE_BAD_REPLY = 'The Veltaris servers are not answering properly. Try again in a few minutes.';
export const HEADLINE_NO_FOLDER = "The launcher couldn't make the install folder there. Choose another folder with Change…";

/** Bytes of a size text ("120 MB", "1.5 GB"), or null when it is not one. */
function sizeTextBytes(text: string): number | null {
  const m = /^(\d+(?:\.\d+)?) (MB|GB)$/.exec(text);
  if (!m) return null;
  return Number(m[1]) * (m[2] === 'GB' ? GIB : MIB);
}

/**
 * "Free about 40 MB on /home, or choose another folder with Change…": how much more room
 * the installation needs (from the sentence's rounded figures, so "about") and where.
 */
export function headlineNoRoom(needed: string, free: string, volume: string, canChangeFolder: boolean): string {
  const n = sizeTextBytes(needed);
  const f = sizeTextBytes(free);
  const more = n !== null && f !== null && n > f ? `about ${sizeText(n - f)} more` : 'some space';
  return canChangeFolder
    ? `Free ${more} on ${volume}, or choose another folder with Change…`
    : `Free ${more} on ${volume}, then try again.`;
}

/** What a failure's headline may rely on besides the sentence. */
export interface FailureContext {
  /** The failure came from the sign-in service (sign-in, account creation, switching, the launch's session check). */
  service?: 'sign-in';
  /** The install folder may still be changed (the game is not installed). */
  canChangeFolder?: boolean;
}

const CUT_SHORT = [
  'transfer closed with',
  'Failure when receiving data',
  'Transferred a partial file',
  'Operation too slow',
  'Connection reset',
  'connection was reset',
  'the server sent more than the expected',
];
const DISK_FULL = ['No space left on device', '(os error 28)', 'Disk quota exceeded', '(os error 122)'];
const NOT_WRITABLE = [
  'Permission denied',
  '(os error 13)',
  'Read-only file system',
  '(os error 30)',
  'Operation not permitted',
  '(os error 1)',
];

/**
 * The plain headline for a failure sentence of a known family, or null when the sentence is
 * already plain (the services' own words, the launcher's pilot sentences) or of no family
 * a headline would explain. The sentence itself is always shown unchanged beneath it.
 */
export function failureHeadline(sentence: string, context: FailureContext = {}): FailureHeadline | null {
  const has = (parts: readonly string[]) => parts.some((p) => sentence.includes(p));
  const room = /^Not enough free space on (.+): the installation needs (.+), (.+) is free\.$/.exec(sentence);
  if (room) return { headline: headlineNoRoom(room[2], room[3], room[1], !!context.canChangeFolder), retry: true };
  if (sentence.startsWith('error decoding response body: ')) {
    return { headline: context.service === 'sign-in' ? HEADLINE_AUTH_OUTAGE : HEADLINE_BAD_REPLY, retry: true };
  }
  if (has(DISK_FULL)) return { headline: HEADLINE_DISK_FULL, retry: true };
  if (has(NOT_WRITABLE) || sentence.startsWith('The selected install location is not writable: ')) {
    return { headline: HEADLINE_NOT_WRITABLE, retry: false };
  }
  if (sentence.startsWith('Could not create the install location: ')) return { headline: HEADLINE_NO_FOLDER, retry: false };
  if (sentence.startsWith('download interrupted: ')) return { headline: HEADLINE_DOWNLOAD_CUT, retry: true };
  if (has(CUT_SHORT)) return { headline: HEADLINE_CUT_SHORT, retry: true };
  if (sentence.includes('error sending request: ')) return { headline: HEADLINE_UNREACHABLE, retry: true };
  const status = /\bHTTP status (\d{3})\b/.exec(sentence) ?? /^Authentication failed \((\d{3})\)\.$/.exec(sentence);
  if (status && Number(status[1]) >= 500) return { headline: HEADLINE_SERVER_ERROR, retry: true };
  return null;
}

// ---- Paths. ----

/**
 * A path split for display: `head` may be cut with an ellipsis, `tail` (the last two
 * folders) stays whole, so the pilot still sees where the game goes.
 */
export function splitPath(path: string): { head: string; tail: string } {
  const sep = path.includes('/') ? '/' : path.includes('\\') ? '\\' : '/';
  const trimmed = path.length > 1 && path.endsWith(sep) ? path.slice(0, -1) : path;
  let cut = trimmed.lastIndexOf(sep);
  if (cut > 0) cut = trimmed.lastIndexOf(sep, cut - 1);
  if (cut <= 0) return { head: '', tail: path };
  return { head: path.slice(0, cut), tail: path.slice(cut) };
}

// ---- The account menu's launcher update check. ----

/** A launcher update check that failed for a reason the pilot cannot act on more precisely. */
export const LAUNCHER_CHECK_AGAIN = 'The launcher update server did not answer as expected. Try again later.';

/**
 * The plain line under "Couldn’t check for launcher updates.": what happened, in the
 * pilot's words; the updater's own sentence stays under Details.
 */
export function launcherCheckHeadline(sentence: string): string {
  return failureHeadline(sentence)?.headline ?? LAUNCHER_CHECK_AGAIN;
}
