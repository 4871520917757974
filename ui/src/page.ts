// The page's state and every action the pilot (or the start-up) can take. The screens
// render from `PageState` and call these actions; the native side is reached only through
// the `Api` given at construction (the bridge in the launcher, a stand-in in tests).

import { DOWNLOAD_SITE_NAME } from './config';
import {
  acceptProgress,
  applyUpdaterEvent,
  failureHeadline,
  canCancel,
  failureText,
  INSTALL_CANCELLED,
  initialReleaseBook,
  isSignedIn,
  intactText,
  readVerifyReply,
  RELEASE_CHECK_LIMIT_MS,
  REPAIR_FINISHED,
  settleReleaseCheck,
  startReleaseCheck,
  updateFailureSentence,
  updatingText,
  UPDATE_CHECK_BUDGET_MS,
  type AccountInfo,
  type AuthState,
  type FormMode,
  type Progress,
  type ReleaseBook,
  type ReleaseOutcome,
  type SimulatorId,
  type UpdateCounters,
  type VerifyOutcome,
} from './rules';
import { foldTransfer, type Transfer } from './transfer';
import type { PilotSettings } from './commands';
import { limitArgument, MOVE_PICK_TITLE, UNINSTALLED } from './lifecycle';

export interface Api {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(name: string, fn: (payload: unknown) => void): () => void;
  pickFolder(title: string): Promise<string | null>;
  updaterCheck(): Promise<unknown>;
  updaterDownloadAndInstall(onEvent: (e: unknown) => void): Promise<void>;
  restart(): Promise<void>;
  openGameFolder(simulator: SimulatorId): Promise<void>;
}

export interface PageState {
  report: AuthState | null;
  mode: FormMode;
  email: string;
  password: string;
  remember: boolean;
  adding: boolean;
  /** E-mail of the roster row that asks for a password. */
  prompt: string | null;
  promptPassword: string;
  menuOpen: boolean;
  selected: SimulatorId;
  offered: SimulatorId[];
  releases: ReleaseBook;
  progress: Record<SimulatorId, Progress | null>;
  installing: SimulatorId | null;
  /** The simulator whose files "Verify files" is checking. */
  verifying: SimulatorId | null;
  /** What the last file check found while it still stands (a repair or install clears it). */
  verified: VerifyOutcome | null;
  /** Timing of the running download, for its rate and time left. */
  transfer: Transfer | null;
  launching: boolean;
  /** A game started by the launcher is running. */
  playing: boolean;
  busy: boolean;
  error: string | null;
  info: string | null;
  updateText: string | null;
  started: boolean;
  /** The start-up has not yet stored its first state report (nor failed to get one). */
  starting: boolean;
  /** Version of a launcher update offered after the start-up went on without it. */
  lateUpdate: string | null;
  /** The running launcher's version, once the account menu has asked for it. */
  launcherVersion: string | null;
  /** The account menu's own launcher update check: running, its outcome, or not asked. */
  launcherCheck: LauncherCheck;
  /** What the error line's Retry repeats, when the failure is one a retry can help. */
  errorRetry: RetryAction | null;
  /** The Settings panel's values once read, and whether the panel is open. */
  settings: PilotSettings | null;
  settingsOpen: boolean;
  /** The uninstall question is showing. */
  askUninstall: boolean;
}

/** Where the account menu's "Check for launcher updates" stands. */
export type LauncherCheck =
  | { kind: 'idle' }
  | { kind: 'checking' }
  | { kind: 'current' }
  | { kind: 'found'; version: string }
  | { kind: 'failed'; sentence: string };

/** The pilot actions the error line's Retry can repeat. */
export type RetryAction = 'start' | 'submit' | 'install' | 'repair' | 'location' | 'launch';

export function initialState(): PageState {
  return {
    report: null,
    mode: 'sign-in',
    email: '',
    password: '',
    remember: true,
    adding: false,
    prompt: null,
    promptPassword: '',
    menuOpen: false,
    settings: null,
    settingsOpen: false,
    askUninstall: false,
    selected: 'next',
    offered: ['next'],
    releases: initialReleaseBook(),
    progress: { classic: null, next: null },
    installing: null,
    verifying: null,
    verified: null,
    transfer: null,
    launching: false,
    playing: false,
    busy: false,
    error: null,
    info: null,
    updateText: null,
    started: false,
    starting: true,
    lateUpdate: null,
    launcherVersion: null,
    launcherCheck: { kind: 'idle' },
    errorRetry: null,
  };
}

export const PICK_FOLDER_TITLE = 'Choose where to install Veltaris Next';
export const CONFIRM_INFO = 'Account created. Check your email to confirm it, then sign in.';
export const RESET_INFO = 'If that email has an account, a reset link is on its way.';

export class Page {
  private current: PageState;
  private readonly subscribers = new Set<() => void>();
  /** How many "game-state" events arrived; tells a launch whether its game already reported. */
  private gameEvents = 0;
  /** The page's clock in ms (tests replace it). */
  clock: () => number = () => Date.now();

  constructor(
    private readonly api: Api,
    private readonly downloadSite: string = DOWNLOAD_SITE_NAME,
    initial: Partial<PageState> = {},
  ) {
    this.current = { ...initialState(), ...initial };
  }

  get state(): PageState {
    return this.current;
  }

  subscribe(fn: () => void): () => void {
    this.subscribers.add(fn);
    return () => this.subscribers.delete(fn);
  }

  private set(patch: Partial<PageState>): void {
    this.current = { ...this.current, ...patch };
    for (const fn of [...this.subscribers]) fn();
  }

  /** Actions locked: the pilot's command is waiting or an installation runs. */
  get locked(): boolean {
    return this.current.busy || this.current.installing !== null;
  }

  // ---- Fields ----

  setEmail(email: string): void {
    this.set({ email });
  }
  setPassword(password: string): void {
    this.set({ password });
  }
  setRemember(remember: boolean): void {
    this.set({ remember });
  }
  setPromptPassword(promptPassword: string): void {
    this.set({ promptPassword });
  }

  // ---- Start-up ----

  /**
   * Runs once per page load: the launcher's own update, then the account state. The state
   * report is asked for alongside the update check, but stored (and so shown) only once the
   * check's step is over; until then the start screen stays.
   */
  async start(): Promise<void> {
    if (this.current.started) return;
    this.set({ started: true });
    try {
      this.api.listen('install-progress', (p) => this.onProgress(p));
    } catch {
      // Without the event the bar stays hidden; the installation itself still works.
    }
    try {
      this.api.listen('game-state', (p) => this.onGameState(p));
    } catch {
      // Without the event Play stays available while the game runs, as before.
    }
    const check = this.api.updaterCheck();
    let early: Promise<AuthState> | null = this.api.invoke('auth_state') as Promise<AuthState>;
    early.catch(() => {}); // Read below; never an unhandled rejection meanwhile.
    const step = await this.selfUpdate(check);
    if (step === 'restarting') return;
    // After an update attempt the report is asked again: it may have taken a while.
    if (step === 'attempted') early = null;
    await this.storeFirstReport(early ?? (this.api.invoke('auth_state') as Promise<AuthState>));
  }

  private async storeFirstReport(reply: Promise<AuthState>): Promise<void> {
    try {
      this.set({ report: await reply, starting: false });
    } catch (e) {
      this.set({ starting: false, ...this.failurePatch(e, 'start') });
      return;
    }
    if (isSignedIn(this.current.report)) this.loadAfterSignIn();
  }

  /**
   * Looks for a newer launcher and applies it; 'restarting' when the page should stop here,
   * 'attempted' when an update was tried and failed. The check has a budget: past it the
   * start-up goes on as if the check had failed, and an offer that comes later is only
   * announced (the pilot chooses when to restart), never applied in the middle of work.
   */
  private async selfUpdate(check: Promise<unknown>): Promise<'restarting' | 'attempted' | 'continue'> {
    type Outcome = { kind: 'reply'; value: unknown } | { kind: 'failed' } | { kind: 'late' };
    let timer: ReturnType<typeof setTimeout> | undefined;
    const outcome = await Promise.race<Outcome>([
      check.then(
        (value) => ({ kind: 'reply', value }),
        () => ({ kind: 'failed' }), // No network or no feed: the current launcher goes on, silently.
      ),
      new Promise<Outcome>((done) => {
        timer = setTimeout(() => done({ kind: 'late' }), UPDATE_CHECK_BUDGET_MS);
      }),
    ]);
    clearTimeout(timer);
    if (outcome.kind === 'late') {
      check.then(
        (descriptor) => {
          const version = offeredVersion(descriptor);
          if (version !== null && this.current.updateText === null) this.set({ lateUpdate: version });
        },
        () => {},
      );
      return 'continue';
    }
    if (outcome.kind === 'failed') return 'continue';
    const version = offeredVersion(outcome.value);
    if (version === null) return 'continue';
    return (await this.applyUpdate(version)) ? 'restarting' : 'attempted';
  }

  /** Downloads, installs and restarts into launcher `version`; false when that failed. */
  private async applyUpdate(version: string): Promise<boolean> {
    this.set({ updateText: updatingText(version), lateUpdate: null });
    let counters: UpdateCounters = { received: 0, total: 0 };
    let attempt = true;
    try {
      await this.api.updaterDownloadAndInstall((ev) => {
        if (!attempt) return;
        const r = applyUpdaterEvent(version, counters, ev);
        counters = r.counters;
        if (r.text !== null) this.set({ updateText: r.text });
      });
      await this.api.restart();
      return true;
    } catch (e) {
      attempt = false;
      this.set({ updateText: null, info: updateFailureSentence(version, e, this.downloadSite) });
      return false;
    }
  }

  /** The late offer's "Restart to update": refused while an installation or a command runs. */
  async restartToUpdate(): Promise<void> {
    const version = this.current.lateUpdate;
    if (version === null || this.locked) return;
    await this.applyUpdate(version);
  }

  /** The error line's Retry: repeats the action that failed. */
  retry(): Promise<void> {
    const action = this.current.errorRetry;
    if (this.current.error === null || action === null) return Promise.resolve();
    switch (action) {
      case 'start':
        return this.retryStart();
      case 'submit':
        return this.submit();
      case 'install':
        return this.installOrUpdate();
      case 'repair':
        return this.repair();
      case 'location':
        return this.changeLocation();
      case 'launch':
        return this.launch();
    }
  }

  private retryStart(): Promise<void> {
    return this.busyAction(async () => {
      this.set({ error: null });
      await this.storeFirstReport(this.api.invoke('auth_state') as Promise<AuthState>);
    });
  }

  /** The error line for a failure; Retry repeats `action` when the failure's family allows it. */
  private failurePatch(e: unknown, action: RetryAction | null): Partial<PageState> {
    const error = failureText(e);
    const family = failureHeadline(error);
    return { error, errorRetry: action !== null && family?.retry ? action : null };
  }

  // ---- Account state ----

  async refresh(): Promise<void> {
    const report = (await this.api.invoke('auth_state')) as AuthState;
    this.set({ report });
  }

  loadAfterSignIn(): void {
    this.set({ error: null });
    for (const sim of this.current.offered) void this.checkRelease(sim);
  }

  private resetFormPatch(): Partial<PageState> {
    return { password: '', promptPassword: '', prompt: null, adding: false, error: null };
  }

  /** Runs a pilot action under the busy flag; refused while another one is waiting. */
  private async busyAction(body: () => Promise<void>): Promise<void> {
    if (this.current.busy) return;
    this.set({ busy: true });
    try {
      await body();
    } finally {
      this.set({ busy: false });
    }
  }

  private async afterSignedIn(): Promise<void> {
    this.set({ ...this.resetFormPatch(), email: '' });
    await this.refresh();
    this.loadAfterSignIn();
  }

  signIn(): Promise<void> {
    return this.busyAction(async () => {
      this.set({ error: null });
      const { email, password, remember } = this.current;
      try {
        await this.api.invoke('sign_in', { email, password, remember });
        await this.afterSignedIn();
      } catch (e) {
        this.set(this.failurePatch(e, 'submit'));
      }
    });
  }

  createAccount(): Promise<void> {
    return this.busyAction(async () => {
      this.set({ error: null, info: null });
      const { email, password, remember } = this.current;
      try {
        const reply = await this.api.invoke('sign_up', { email, password, remember });
        if (reply === 'signed_in') await this.afterSignedIn();
        else this.set({ info: CONFIRM_INFO, mode: 'sign-in' });
      } catch (e) {
        this.set(this.failurePatch(e, 'submit'));
      }
    });
  }

  requestReset(): Promise<void> {
    return this.busyAction(async () => {
      this.set({ error: null });
      try {
        await this.api.invoke('reset_password', { email: this.current.email });
        this.set({ info: RESET_INFO, mode: 'sign-in' });
      } catch (e) {
        this.set(this.failurePatch(e, 'submit'));
      }
    });
  }

  /** Submits the form in its current mode. */
  submit(): Promise<void> {
    if (this.current.mode === 'create-account') return this.createAccount();
    if (this.current.mode === 'reset') return this.requestReset();
    return this.signIn();
  }

  switchAccount(email: string, password: string | null): Promise<void> {
    return this.busyAction(async () => {
      this.set({ error: null, menuOpen: false });
      try {
        await this.api.invoke('switch_account', { email, password });
        this.set(this.resetFormPatch());
        await this.refresh();
        this.loadAfterSignIn();
      } catch (e) {
        const sentence = failureText(e);
        if (sentence.includes('password_required')) {
          // A password typed for another row does not carry over to this one.
          const promptPassword = this.current.prompt === email ? this.current.promptPassword : '';
          this.set({ prompt: email, promptPassword });
        } else {
          this.set(this.failurePatch(sentence, null));
        }
      }
    });
  }

  /** Roster: pick a row (no password) or submit its password prompt. */
  pickAccount(email: string): Promise<void> {
    return this.switchAccount(email, null);
  }
  submitPrompt(): Promise<void> {
    const email = this.current.prompt;
    if (email === null) return Promise.resolve();
    return this.switchAccount(email, this.current.promptPassword);
  }
  cancelPrompt(): void {
    this.set({ prompt: null, promptPassword: '' });
  }

  async forgetAccount(email: string): Promise<void> {
    if (this.locked) return;
    try {
      await this.api.invoke('remove_account', { email });
      if (this.current.prompt === email) this.set({ prompt: null });
      await this.refresh();
    } catch {
      return; // Not shown: the roster simply stays as it was.
    }
    if (isSignedIn(this.current.report)) this.loadAfterSignIn();
  }

  async signOut(): Promise<void> {
    if (this.locked) return;
    try {
      await this.api.invoke('sign_out');
    } catch {
      return;
    }
    this.set({ menuOpen: false, ...this.resetFormPatch(), mode: 'sign-in' });
    try {
      await this.refresh();
    } catch {
      // Not shown, as for the sign-out itself.
    }
  }

  /** Roster's "＋ Add another account": the form keeps what was typed. */
  addAnotherAccount(): void {
    this.set({ adding: true, mode: 'sign-in', error: null });
  }

  /** Account menu's "＋ Add account": a fresh form. */
  addAccountFromMenu(): void {
    this.set({ menuOpen: false, email: '', password: '', mode: 'sign-in', error: null, adding: true });
  }

  /** The form's "Cancel" / "Back to pilots" link. */
  cancelAdding(): void {
    this.set({ adding: false, error: null });
  }

  setMode(mode: FormMode): void {
    this.set({ mode, error: null });
  }

  // ---- Home screen ----

  toggleMenu(): void {
    if (this.locked) return;
    const menuOpen = !this.current.menuOpen;
    // A fresh menu says nothing of an earlier check.
    this.set({ menuOpen, ...(menuOpen ? { launcherCheck: { kind: 'idle' } as LauncherCheck } : {}) });
    if (menuOpen && this.current.launcherVersion === null) void this.loadLauncherVersion();
  }

  /** Escape or a click elsewhere: the menu folds away, nothing else changes. */
  closeMenu(): void {
    if (this.current.menuOpen) this.set({ menuOpen: false });
  }

  private async loadLauncherVersion(): Promise<void> {
    try {
      const version = await this.api.invoke('launcher_version');
      if (typeof version === 'string' && version !== '') this.set({ launcherVersion: version });
    } catch {
      // The footer then names the launcher without its version.
    }
  }

  /**
   * The account menu's "Check for launcher updates": asks the updater now. An offer becomes
   * the same notice as a late offer at start ("Restart to update" applies it); no offer
   * says so quietly in the menu; a failure is shown there with the updater's sentence.
   */
  async checkLauncherUpdates(): Promise<void> {
    if (this.locked || this.current.launcherCheck.kind === 'checking' || this.current.updateText !== null) return;
    this.set({ launcherCheck: { kind: 'checking' } });
    let outcome: LauncherCheck;
    try {
      const version = offeredVersion(await this.api.updaterCheck());
      outcome = version === null ? { kind: 'current' } : { kind: 'found', version };
    } catch (e) {
      outcome = { kind: 'failed', sentence: failureText(e) };
    }
    this.set({
      launcherCheck: outcome,
      ...(outcome.kind === 'found' && this.current.updateText === null ? { lateUpdate: outcome.version } : {}),
    });
  }

  /** Account menu row: the active account only closes the menu. */
  pickFromMenu(account: AccountInfo): Promise<void> {
    if (this.locked) return Promise.resolve();
    if (account.active) {
      this.set({ menuOpen: false });
      return Promise.resolve();
    }
    return this.switchAccount(account.email, null);
  }

  /**
   * Looks for game updates again without a restart: every 30 minutes and when the window
   * comes back after 10 minutes away (main.tsx). Nothing while signed out or while an
   * action runs; the home screen then shows what the check found.
   */
  recheckReleases(): void {
    if (!isSignedIn(this.current.report) || this.locked) return;
    for (const sim of this.current.offered) void this.checkRelease(sim);
  }

  async checkRelease(sim: SimulatorId): Promise<void> {
    const started = startReleaseCheck(this.current.releases, sim);
    this.set({ releases: started.book });
    // A failure is shown by the panel's notice, never on the error line. A check that has
    // not answered within its limit ends as a failure too; its reply, should it still come,
    // is dropped.
    let timer: ReturnType<typeof setTimeout> | undefined;
    const outcome = await Promise.race<ReleaseOutcome>([
      this.api.invoke('get_manifest', { simulator: sim }).then(
        (value) => ({ kind: 'reply', value }),
        () => ({ kind: 'failure' }),
      ),
      new Promise<ReleaseOutcome>((done) => {
        timer = setTimeout(() => done({ kind: 'failure' }), RELEASE_CHECK_LIMIT_MS);
      }),
    ]);
    clearTimeout(timer);
    const settled = settleReleaseCheck(this.current.releases, sim, started.ticket, outcome);
    if (settled !== this.current.releases) this.set({ releases: settled });
  }

  async installOrUpdate(): Promise<void> {
    const sim = this.current.selected;
    if (this.locked || this.current.playing || this.current.releases.release[sim].status !== 'ready') return;
    await this.runInstallation('install_update', null);
  }

  /** "Repair": installs the release again, package included, after a check found damage. */
  async repair(): Promise<void> {
    if (this.locked || this.current.playing || this.current.verified === null) return;
    await this.runInstallation('repair_files', REPAIR_FINISHED);
  }

  private async runInstallation(cmd: 'install_update' | 'repair_files', doneInfo: string | null): Promise<void> {
    const sim = this.current.selected;
    // A cancelled earlier attempt's line goes; other notices stay.
    const info = this.current.info === INSTALL_CANCELLED ? null : this.current.info;
    this.set({ busy: true, installing: sim, error: null, info });
    try {
      await this.api.invoke(cmd, { simulator: sim });
      // The files are now as installed: an earlier check's findings no longer hold.
      this.set({ verified: null, ...(doneInfo !== null ? { info: doneInfo } : {}) });
      await this.refresh();
    } catch (e) {
      // The pilot's own cancel is news, not a fault: the screen simply returns to where it was.
      if (failureText(e) === INSTALL_CANCELLED) this.set({ info: INSTALL_CANCELLED });
      else this.set(this.failurePatch(e, cmd === 'install_update' ? 'install' : 'repair'));
    } finally {
      this.set({ busy: false, installing: null, transfer: null, progress: { ...this.current.progress, [sim]: null } });
    }
  }

  /**
   * "Verify files": the launcher reads every installed file back and compares it with the
   * record kept at install; the outcome stays on the screen (with Repair when needed).
   */
  async verifyFiles(): Promise<void> {
    if (this.locked || this.current.playing) return;
    const sim = this.current.selected;
    this.set({ busy: true, verifying: sim, verified: null, error: null, info: null });
    try {
      const outcome = readVerifyReply(await this.api.invoke('verify_files', { simulator: sim }));
      if (outcome === null) throw new Error('The launcher gave an answer this page cannot read.');
      if (outcome.kind === 'intact') this.set({ info: intactText(outcome.files) });
      else this.set({ verified: outcome });
    } catch (e) {
      this.set(this.failurePatch(e, null));
    } finally {
      this.set({ busy: false, verifying: null, progress: { ...this.current.progress, [sim]: null } });
    }
  }

  /** Asks the running installation to stop; the install command then ends with its sentence. */
  async cancelInstall(): Promise<void> {
    const sim = this.current.installing;
    if (sim === null || !canCancel(this.current.progress[sim])) return;
    try {
      await this.api.invoke('cancel_install');
    } catch {
      // Nothing to stop any more: the installation ends by itself.
    }
  }

  async changeLocation(): Promise<void> {
    if (this.locked) return;
    const sim = this.current.selected;
    this.set({ busy: true, error: null });
    try {
      const parent = await this.api.pickFolder(PICK_FOLDER_TITLE);
      if (typeof parent !== 'string' || parent === '') return; // Cancelled.
      await this.api.invoke('set_install_location', { parent, simulator: sim });
      await this.refresh();
    } catch (e) {
      this.set(this.failurePatch(e, 'location'));
    } finally {
      this.set({ busy: false });
    }
  }

  // ---- The game's life after its install ----

  /** "Discard": the download a paused or cut installation kept goes. */
  async discardDownload(): Promise<void> {
    if (this.locked) return;
    this.set({ busy: true, error: null, info: null });
    try {
      await this.api.invoke('discard_download', { simulator: this.current.selected });
      await this.refresh();
    } catch (e) {
      this.set(this.failurePatch(e, null));
    } finally {
      this.set({ busy: false });
    }
  }

  askToUninstall(ask: boolean): void {
    if (ask && (this.locked || this.current.playing)) return;
    this.set({ askUninstall: ask });
  }

  /** The uninstall question answered with "Uninstall". */
  async uninstall(): Promise<void> {
    if (this.locked || this.current.playing) return;
    this.set({ busy: true, askUninstall: false, error: null, info: null, verified: null });
    try {
      await this.api.invoke('uninstall_game', { simulator: this.current.selected });
      this.set({ info: UNINSTALLED });
      await this.refresh();
    } catch (e) {
      this.set(this.failurePatch(e, null));
    } finally {
      this.set({ busy: false });
    }
  }

  /** "Move…": a new parent folder for the installed game; a copy across volumes shows its progress. */
  async moveGame(): Promise<void> {
    if (this.locked || this.current.playing) return;
    const sim = this.current.selected;
    this.set({ busy: true, error: null, info: null });
    try {
      const parent = await this.api.pickFolder(MOVE_PICK_TITLE);
      if (typeof parent !== 'string' || parent === '') return; // Cancelled.
      this.set({ installing: sim });
      await this.api.invoke('move_game', { parent, simulator: sim });
      await this.refresh();
    } catch (e) {
      const text = failureText(e);
      if (text === 'Move cancelled.') this.set({ info: text });
      else this.set(this.failurePatch(e, null));
    } finally {
      this.set({ busy: false, installing: null, progress: { ...this.current.progress, [sim]: null } });
    }
  }

  async openSettings(open: boolean): Promise<void> {
    this.set({ settingsOpen: open, menuOpen: false });
    if (!open) return;
    try {
      this.set({ settings: (await this.api.invoke('get_settings')) as PilotSettings });
    } catch (e) {
      this.set(this.failurePatch(e, null));
    }
  }

  /** Saves the limit (MB/s as typed; empty lifts it) and the launch options; a refusal goes to the error line. */
  async saveSettings(limit: string, options: string): Promise<boolean> {
    this.set({ error: null });
    try {
      await this.api.invoke('set_download_limit', { limit: limitArgument(limit) });
      await this.api.invoke('set_launch_options', { options, simulator: this.current.selected });
      this.set({ settings: (await this.api.invoke('get_settings')) as PilotSettings, settingsOpen: false });
      return true;
    } catch (e) {
      this.set(this.failurePatch(e, null));
      return false;
    }
  }

  /** "Open folder": the install location in the file manager. A failure goes to the error line. */
  async openGameFolder(): Promise<void> {
    this.set({ error: null });
    try {
      await this.api.openGameFolder(this.current.selected);
    } catch (e) {
      this.set(this.failurePatch(e, null));
    }
  }

  async launch(): Promise<void> {
    if (this.locked || this.current.playing) return;
    this.set({ busy: true, launching: true, error: null });
    const eventsBefore = this.gameEvents;
    try {
      await this.api.invoke('launch_game', { simulator: this.current.selected });
      // The game's own "running" event normally comes first; if no event came at all, the
      // game runs as far as we know. If it already came and went, it stays ended.
      if (this.gameEvents === eventsBefore) this.set({ playing: true });
    } catch (e) {
      this.set(this.failurePatch(e, 'launch'));
    } finally {
      this.set({ busy: false, launching: false });
    }
  }

  onProgress(payload: unknown): void {
    const p = acceptProgress(payload, this.current.offered);
    if (!p) return;
    // Over the loopback bridge, events and replies travel on separate connections, so an
    // installation's last progress event can arrive after its reply; once the installation
    // has ended it must not bring the bar back.
    const owner = p.phase === 'verify' ? this.current.verifying : this.current.installing;
    if (p.phase !== 'done' && owner !== p.simulator) return;
    const raw = payload as { elapsed_ms?: unknown; idle_ms?: unknown };
    const transfer =
      p.phase === 'done' || p.phase === 'verify' ? null : foldTransfer(this.current.transfer, { ...p, elapsed_ms: raw.elapsed_ms, idle_ms: raw.idle_ms }, this.clock());
    this.set({ transfer, progress: { ...this.current.progress, [p.simulator]: p.phase === 'done' ? null : p } });
  }

  /** "game-state": {simulator, running}; a game the launcher started began or ended. */
  onGameState(payload: unknown): void {
    if (typeof payload !== 'object' || payload === null) return;
    const { simulator, running } = payload as { simulator?: unknown; running?: unknown };
    if (simulator !== this.current.selected || typeof running !== 'boolean') return;
    this.gameEvents++;
    this.set({ playing: running });
  }
}

/** The offered version of an updater check's reply, or null when it offers nothing usable. */
function offeredVersion(descriptor: unknown): string | null {
  if (!descriptor || typeof descriptor !== 'object') return null;
  const version = (descriptor as { version?: unknown }).version;
  return typeof version === 'string' && version !== '' ? version : null;
}
