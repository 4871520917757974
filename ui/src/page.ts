// The page's state and every action the pilot (or the start-up) can take. The screens
// render from `PageState` and call these actions; the native side is reached only through
// the `Api` given at construction (the bridge in the launcher, a stand-in in tests).

import { DOWNLOAD_SITE_NAME } from './config';
import {
  acceptProgress,
  chooseScreen,
  checkFields,
  installationRow,
  progressPercent,
  damageText,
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
  UNRECORDED_HEADLINE,
  settleReleaseCheck,
  startReleaseCheck,
  updateFailureSentence,
  updateReadyText,
  updatingText,
  updateAvailable,
  UPDATE_CHECK_BUDGET_MS,
  type AccountInfo,
  type AuthState,
  type FailureContext,
  type FormMode,
  type Progress,
  type ReleaseBook,
  type ReleaseOutcome,
  type SimulatorId,
  type UpdateCounters,
  type UpdateSize,
  type VerifyOutcome,
} from './rules';
import { foldTransfer, WAITING_TEXT, type Transfer } from './transfer';
import type { PilotSettings } from './commands';
import { limitArgument, MOVE_PICK_TITLE, PAUSED_INFO, UNINSTALLED } from './lifecycle';

export interface Api {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(name: string, fn: (payload: unknown) => void): () => void;
  pickFolder(title: string): Promise<string | null>;
  updaterCheck(): Promise<unknown>;
  updaterDownloadAndInstall(onEvent: (e: unknown) => void): Promise<void>;
  restart(): Promise<void>;
  openGameFolder(simulator: SimulatorId): Promise<void>;
  /** A desktop notification (the launcher's window is not in front). */
  notify(body: string): Promise<void>;
  /** Ends the launcher; with `pause` the running installation first stops, keeping its bytes. */
  quit(pause: boolean): Promise<void>;
}

export interface PageState {
  report: AuthState | null;
  mode: FormMode;
  email: string;
  password: string;
  remember: boolean;
  adding: boolean;
  /** E-mail of the roster row (or, on the home screen, the pilot) that asks for a password. */
  prompt: string | null;
  promptPassword: string;
  /** What the home screen's password prompt goes on with once the pilot is signed in again. */
  promptThen: 'launch' | null;
  /** The sentence that made the home screen ask for the password (a session that expired). */
  promptReason: string | null;
  /** E-mail of the pilot whose saved session the sign-in service no longer takes. */
  sessionExpired: string | null;
  menuOpen: boolean;
  selected: SimulatorId;
  offered: SimulatorId[];
  releases: ReleaseBook;
  /** What each offered update would download, as the launcher estimated it. */
  updateSizes: Partial<Record<SimulatorId, UpdateSize | null>>;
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
  /** The notes the update feed sent with that version ("" when none). */
  lateUpdateNotes: string;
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
  /** The window was asked to close while an installation runs: the close question is showing. */
  askClose: boolean;
  /** "Pause and quit" was chosen: the installation stops and the launcher ends. */
  quitting: boolean;
  /** Where the error line's failure came from, for its headline. */
  errorContext: FailureContext;
  /**
   * The sign-in service is out of reach and the pilot flies (or would fly) on the saved
   * sign-in: the home screen says so.
   */
  offline: boolean;
  /** The launcher's own update could not be applied: its sentence, shown as a failure. */
  updateFailure: string | null;
  /** E-mail of the pilot whose "✕" asks whether to forget them. */
  confirmForget: string | null;
  /** Play was pressed while the game runs: the page asks before a second copy. */
  confirmSecondCopy: boolean;
  /** Copies of the game the launcher started that are running, as its events tell. */
  runningCopies: number;
  /** Launches that answered before their game's "running" event arrived. */
  awaitingStart: number;
  /** What the polite live region says now, and a count that makes a repeat heard again. */
  announcement: { text: string; seq: number };
  /** Problems with the form's own fields, found before any request is made. */
  fieldErrors: FieldErrors;
}

/** Which Settings field a refusal belongs to, and the launcher's sentence. */
export interface SettingsFailure {
  field: 'limit' | 'options' | 'keep' | 'form';
  sentence: string;
}

/** A failure that says the saved session no longer works: the pilot types the password again. */
export function needsPassword(sentence: string): boolean {
  return sentence.includes('password_required') || /^The session for .+ expired\. Please sign in again\.$/.test(sentence);
}

/** The sign-in form's field problems, each shown beside its field. */
export interface FieldErrors {
  email?: string;
  password?: string;
}

/** Where the account menu's "Check for launcher updates" stands. */
export type LauncherCheck =
  | { kind: 'idle' }
  | { kind: 'checking' }
  | { kind: 'current' }
  | { kind: 'found'; version: string }
  | { kind: 'failed'; sentence: string };

/** The pilot actions the error line's Retry can repeat. */
export type RetryAction = 'start' | 'submit' | 'switch' | 'install' | 'repair' | 'location' | 'launch';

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
    promptThen: null,
    promptReason: null,
    sessionExpired: null,
    menuOpen: false,
    settings: null,
    settingsOpen: false,
    askUninstall: false,
    askClose: false,
    quitting: false,
    selected: 'next',
    offered: ['next'],
    releases: initialReleaseBook(),
    updateSizes: {},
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
    lateUpdateNotes: '',
    launcherVersion: null,
    launcherCheck: { kind: 'idle' },
    errorRetry: null,
    errorContext: {},
    offline: false,
    updateFailure: null,
    confirmForget: null,
    confirmSecondCopy: false,
    runningCopies: 0,
    awaitingStart: 0,
    announcement: { text: '', seq: 0 },
    fieldErrors: {},
  };
}

export const PICK_FOLDER_TITLE = 'Choose where to install Veltaris Next';
export const CONFIRM_INFO = 'Account created. Check your email to confirm it, then sign in.';
export const RESET_INFO = 'If that email has an account, a reset link is on its way.';
export const OFFLINE_LINE = 'Offline: flying with your saved sign-in.';
export const ALREADY_RUNNING = 'Veltaris is already running.';
export const INSTALL_FINISHED = 'Veltaris is installed.';
export const PLAYING = 'Playing…';
export const GAME_CLOSED = 'Veltaris has closed.';
export const MOVE_FINISHED = 'Veltaris was moved.';

export class Page {
  private current: PageState;
  private readonly subscribers = new Set<() => void>();
  /** How many "game-state" events arrived; tells a launch whether its game already reported. */
  private gameEvents = 0;
  /** The last quarter of the running download that was announced. */
  private lastQuarter = 0;
  /** The last switch of account, for the error line's Retry. */
  private lastSwitch: { email: string; password: string | null } | null = null;
  /** The page's clock in ms (tests replace it). */
  clock: () => number = () => Date.now();
  /** Whether the launcher's window is in front; finished work is told by a notification otherwise. */
  windowFocused = true;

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
    const before = chooseScreen(this.current);
    let next = { ...this.current, ...patch };
    const after = chooseScreen(next);
    // A notice or failure belongs to the screen it was shown on: moving from one of the
    // pilot's screens to another leaves it behind, unless this change brings its own. The
    // update and start screens are only passed through, so what they leave stays.
    if (before !== after && before !== 'update' && before !== 'start' && after !== 'update') {
      next = {
        ...next,
        ...('error' in patch ? {} : { error: null, errorRetry: null }),
        ...('info' in patch ? {} : { info: null }),
        ...('updateFailure' in patch ? {} : { updateFailure: null }),
        ...('fieldErrors' in patch ? {} : { fieldErrors: {} }),
        confirmForget: null,
        confirmSecondCopy: false,
      };
    }
    this.current = next;
    for (const fn of [...this.subscribers]) fn();
  }

  private setOffline(offline: boolean): void {
    const was = this.current.offline;
    this.set({ offline });
    if (offline && !was) this.announce(OFFLINE_LINE);
  }

  /** Says `text` through the polite live region (again, when it is the same text). */
  private announce(text: string): void {
    this.set({ announcement: { text, seq: this.current.announcement.seq + 1 } });
  }

  /** Actions locked: the pilot's command is waiting or an installation runs. */
  get locked(): boolean {
    return this.current.busy || this.current.installing !== null;
  }

  // ---- Fields ----

  setEmail(email: string): void {
    const { email: _, ...rest } = this.current.fieldErrors;
    this.set({ email, fieldErrors: rest });
  }
  setPassword(password: string): void {
    const { password: _, ...rest } = this.current.fieldErrors;
    this.set({ password, fieldErrors: rest });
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
      this.api.listen('close-requested', () => this.onCloseRequested());
      this.api.listen('installation-changed', (p) => void this.onInstallationChanged(p));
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
    if (isSignedIn(this.current.report)) {
      this.loadAfterSignIn();
      // An installed game is flown on the session: learn now whether that works offline.
      if (installationRow(this.current.report, this.current.selected).game_installed) void this.checkSession();
    }
  }

  /**
   * Asks the native side for the same session check a launch makes. Out of reach with a
   * saved sign-in: the home screen says the pilot will fly offline. A refusal is not shown
   * here; Play gives its sentence.
   */
  private async checkSession(): Promise<void> {
    const email = this.current.report?.email ?? null;
    try {
      const reply = await this.api.invoke('check_session');
      if (this.current.report?.email !== email) return; // Another pilot by now.
      this.setOffline(reply === 'offline');
    } catch {
      // Not signed in any more, or a password is needed: nothing to say before Play.
    }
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
          if (version !== null && this.current.updateText === null) {
            this.set({ lateUpdate: version, lateUpdateNotes: offeredNotes(descriptor) });
            this.announce(updateReadyText(version));
          }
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
      this.set({ updateText: null, updateFailure: updateFailureSentence(version, e, this.downloadSite) });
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
      case 'switch':
        return this.lastSwitch ? this.switchAccount(this.lastSwitch.email, this.lastSwitch.password) : Promise.resolve();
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
    const errorContext = this.failureContext(action);
    const family = failureHeadline(error, errorContext);
    // One message at a time: a new failure replaces an older notice, whatever its kind.
    return {
      error,
      errorContext,
      // A failed installation is taken up again by the main action (Resume, Install or
      // Update), so its line offers no second button beside it.
      errorRetry: action !== null && action !== 'install' && family?.retry ? action : null,
      info: null,
      updateFailure: null,
    };
  }

  /** Which service a failed action spoke to, and whether the install folder may change. */
  private failureContext(action: RetryAction | null): FailureContext {
    const installed = installationRow(this.current.report, this.current.selected).game_installed;
    if (action === 'submit' || action === 'switch' || action === 'launch') return { service: 'sign-in', canChangeFolder: !installed };
    return { canChangeFolder: !installed };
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
    return { password: '', promptPassword: '', prompt: null, promptThen: null, promptReason: null, adding: false, error: null, fieldErrors: {} };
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
    // The service just answered: whoever flies now flies online.
    this.set({ ...this.resetFormPatch(), email: '', offline: false });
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

  /**
   * Submits the form in its current mode, once its fields are fit to send: an empty or
   * malformed e-mail or an empty password is pointed out beside its field, and no request
   * is made.
   */
  submit(): Promise<void> {
    if (this.current.busy) return Promise.resolve();
    const fieldErrors = checkFields(this.current.mode, this.current.email, this.current.password);
    this.set({ fieldErrors });
    if (fieldErrors.email !== undefined || fieldErrors.password !== undefined) {
      this.set({ error: null, errorRetry: null });
      return Promise.resolve();
    }
    if (this.current.mode === 'create-account') return this.createAccount();
    if (this.current.mode === 'reset') return this.requestReset();
    return this.signIn();
  }

  async switchAccount(email: string, password: string | null): Promise<void> {
    this.lastSwitch = { email, password };
    // What the home screen's password prompt was opened for, once the pilot is back in.
    let goOn: 'launch' | null = null;
    await this.busyAction(async () => {
      this.set({ error: null, menuOpen: false });
      try {
        await this.api.invoke('switch_account', { email, password });
        const then = this.current.prompt === email ? this.current.promptThen : null;
        this.set({ ...this.resetFormPatch(), offline: false, sessionExpired: null });
        await this.refresh();
        this.loadAfterSignIn();
        goOn = then;
      } catch (e) {
        const sentence = failureText(e);
        if (sentence.includes('password_required')) {
          // A password typed for another row does not carry over to this one.
          const promptPassword = this.current.prompt === email ? this.current.promptPassword : '';
          this.set({ prompt: email, promptPassword });
        } else {
          this.set(this.failurePatch(sentence, 'switch'));
        }
      }
    });
    if (goOn === 'launch') await this.launch();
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
    this.set({ prompt: null, promptPassword: '', promptThen: null, promptReason: null, error: null, errorRetry: null });
  }

  /** "✕": asks whether to forget the pilot; nothing is removed or revoked yet. */
  askForget(email: string): void {
    if (this.locked) return;
    this.set({ confirmForget: email });
  }

  /** "Keep": the pilot stays remembered. */
  keepAccount(): void {
    this.set({ confirmForget: null });
  }

  /** "Forget" in the question: removes the pilot it names. */
  confirmForgetAccount(): Promise<void> {
    const email = this.current.confirmForget;
    if (email === null) return Promise.resolve();
    this.set({ confirmForget: null });
    return this.forgetAccount(email);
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
    this.set({ menuOpen: false, ...this.resetFormPatch(), mode: 'sign-in', offline: false });
    try {
      await this.refresh();
    } catch {
      // Not shown, as for the sign-out itself.
    }
  }

  /** Roster's "＋ Add another account": the form keeps what was typed. */
  addAnotherAccount(): void {
    this.set({ adding: true, mode: 'sign-in', error: null, fieldErrors: {} });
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
    this.set({ mode, error: null, errorRetry: null, fieldErrors: {} });
  }

  // ---- Home screen ----

  toggleMenu(): void {
    // During an installation the menu opens for its Settings entry; the rest stays locked.
    if (this.locked && this.current.installing === null) return;
    const menuOpen = !this.current.menuOpen;
    // A fresh menu says nothing of an earlier check, and asks no question left from before.
    this.set({ menuOpen, confirmForget: null, ...(menuOpen ? { launcherCheck: { kind: 'idle' } as LauncherCheck } : {}) });
    if (menuOpen && this.current.launcherVersion === null) void this.loadLauncherVersion();
  }

  /** Escape or a click elsewhere: the menu folds away, nothing else changes. */
  closeMenu(): void {
    if (this.current.menuOpen || this.current.confirmForget !== null) this.set({ menuOpen: false, confirmForget: null });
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
    let notes = '';
    try {
      const descriptor = await this.api.updaterCheck();
      const version = offeredVersion(descriptor);
      notes = offeredNotes(descriptor);
      outcome = version === null ? { kind: 'current' } : { kind: 'found', version };
    } catch (e) {
      outcome = { kind: 'failed', sentence: failureText(e) };
    }
    this.set({
      launcherCheck: outcome,
      ...(outcome.kind === 'found' && this.current.updateText === null ? { lateUpdate: outcome.version, lateUpdateNotes: notes } : {}),
    });
  }

  /** Account menu row: the active account only closes the menu. */
  pickFromMenu(account: AccountInfo): Promise<void> {
    if (this.locked) return Promise.resolve();
    if (account.active) {
      // A pilot whose saved session no longer works is asked for the password here.
      const expired = !account.ready || this.current.sessionExpired === account.email;
      this.set({
        menuOpen: false,
        ...(expired ? { prompt: account.email, promptPassword: '', promptThen: null, promptReason: null, error: null, errorRetry: null } : {}),
      });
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
    if (updateAvailable(installationRow(this.current.report, sim), settled.release[sim])) await this.checkUpdateSize(sim);
  }

  /** Asks what the offered update would download (less than the package when only changed entries come). */
  private async checkUpdateSize(sim: SimulatorId): Promise<void> {
    try {
      const size = (await this.api.invoke('update_size', { simulator: sim })) as UpdateSize | null;
      this.set({ updateSizes: { ...this.current.updateSizes, [sim]: size } });
    } catch {
      // The button then names the package's size.
    }
  }

  async installOrUpdate(): Promise<void> {
    const sim = this.current.selected;
    if (this.locked || this.playing || this.current.releases.release[sim].status !== 'ready') return;
    await this.runInstallation('install_update', null);
  }

  /** "Repair": installs the release again, package included, after a check found damage. */
  async repair(): Promise<void> {
    if (this.locked || this.playing || this.current.verified === null) return;
    await this.runInstallation('repair_files', REPAIR_FINISHED);
  }

  private async runInstallation(cmd: 'install_update' | 'repair_files', doneInfo: string | null): Promise<void> {
    const sim = this.current.selected;
    // What an earlier action said no longer holds once this one starts.
    this.set({ busy: true, installing: sim, error: null, errorRetry: null, info: null });
    this.lastQuarter = 0;
    this.announce(cmd === 'repair_files' ? 'Repairing Veltaris…' : 'Installing Veltaris…');
    // The rate line names a speed limit: the settings as they stand now.
    void this.loadSettings();
    let outcome: Partial<PageState> = {};
    let said: string | null = null;
    try {
      await this.api.invoke(cmd, { simulator: sim });
      // The files are now as installed: an earlier check's findings no longer hold.
      outcome = { verified: null, ...(doneInfo !== null ? { info: doneInfo } : {}) };
      said = doneInfo ?? INSTALL_FINISHED;
    } catch (e) {
      // The pilot's own pause is news, not a fault: the screen shows the paused download.
      if (failureText(e) === INSTALL_CANCELLED) {
        outcome = { info: PAUSED_INFO };
        said = PAUSED_INFO;
      } else outcome = this.failurePatch(e, cmd === 'install_update' ? 'install' : 'repair');
    }
    try {
      // The result is shown from what is on disk and on offer now, never from before.
      await this.settle(sim);
    } finally {
      this.set({ ...outcome, busy: false, installing: null, askClose: false, transfer: null, progress: { ...this.current.progress, [sim]: null } });
    }
    if (said !== null) this.announce(said);
    if (said !== null && said !== PAUSED_INFO) this.notifyAway(said);
  }

  /**
   * After anything that changed an installation (here or in another launcher on this
   * computer): the state report, then the release with the room it needs and the size of
   * its update, read afresh. The caller shows its result only after this.
   */
  private async settle(sim: SimulatorId): Promise<void> {
    try {
      await this.refresh();
    } catch {
      // The report stays as it was; the release is still read again.
    }
    if (isSignedIn(this.current.report)) await this.checkRelease(sim);
  }

  /**
   * The native side says an installation changed outside this page (another launcher on
   * this computer finished one): the screen is brought up to date unless an action of this
   * page runs, whose own end reads everything again.
   */
  async onInstallationChanged(payload: unknown): Promise<void> {
    const sim = (payload as { simulator?: unknown } | null)?.simulator;
    const target = typeof sim === 'string' && this.current.offered.includes(sim as SimulatorId) ? (sim as SimulatorId) : this.current.selected;
    if (this.locked || !isSignedIn(this.current.report)) return;
    // Quietly: the screen changes only where the facts did, no control is disabled meanwhile.
    try {
      await this.refresh();
    } catch {
      return;
    }
    await this.recheckQuietly(target);
  }

  /**
   * The release read again without a release check's "Checking release…": the stored
   * manifest is replaced when the reply comes, unless a newer check began meanwhile.
   */
  private async recheckQuietly(sim: SimulatorId): Promise<void> {
    const ticket = this.current.releases.counter[sim];
    let outcome: ReleaseOutcome;
    try {
      outcome = { kind: 'reply', value: await this.api.invoke('get_manifest', { simulator: sim }) };
    } catch {
      return; // What is shown stays; the next release check tries again.
    }
    const settled = settleReleaseCheck(this.current.releases, sim, ticket, outcome);
    if (settled !== this.current.releases) this.set({ releases: settled });
    if (updateAvailable(installationRow(this.current.report, sim), settled.release[sim])) await this.checkUpdateSize(sim);
  }

  /**
   * "Verify files": the launcher reads every installed file back and compares it with the
   * record kept at install; the outcome stays on the screen (with Repair when needed).
   */
  async verifyFiles(): Promise<void> {
    if (this.locked || this.playing) return;
    const sim = this.current.selected;
    this.set({ busy: true, verifying: sim, verified: null, error: null, info: null });
    // Repair's text says whether it takes the files from a kept package.
    void this.loadSettings();
    try {
      const outcome = readVerifyReply(await this.api.invoke('verify_files', { simulator: sim }));
      if (outcome === null) throw new Error('The launcher gave an answer this page cannot read.');
      if (outcome.kind === 'intact') this.set({ info: intactText(outcome.files) });
      else this.set({ verified: outcome });
      this.announce(
        outcome.kind === 'intact'
          ? intactText(outcome.files)
          : outcome.kind === 'damaged'
            ? damageText(outcome.damaged.length, outcome.missing.length)
            : UNRECORDED_HEADLINE,
      );
    } catch (e) {
      this.set(this.failurePatch(e, null));
    } finally {
      this.set({ busy: false, verifying: null, progress: { ...this.current.progress, [sim]: null } });
    }
  }

  /**
   * "Pause": asks the running installation to stop; its bytes stay on disk for Resume, and
   * the install command then ends with its sentence.
   */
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
    this.set({ busy: true, error: null, info: null });
    try {
      const parent = await this.api.pickFolder(PICK_FOLDER_TITLE);
      if (typeof parent !== 'string' || parent === '') return; // Cancelled.
      await this.api.invoke('set_install_location', { parent, simulator: sim });
      await this.settle(sim);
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
      await this.settle(this.current.selected);
    } catch (e) {
      this.set(this.failurePatch(e, null));
    } finally {
      this.set({ busy: false });
    }
  }

  askToUninstall(ask: boolean): void {
    if (ask && (this.locked || this.current.playing)) return;
    // The question stands alone: what an earlier action said goes.
    this.set({ askUninstall: ask, ...(ask ? { info: null, error: null, errorRetry: null } : {}) });
  }

  /** The uninstall question answered with "Uninstall". */
  async uninstall(): Promise<void> {
    if (this.locked || this.current.playing) return;
    this.set({ busy: true, askUninstall: false, error: null, info: null, verified: null });
    try {
      await this.api.invoke('uninstall_game', { simulator: this.current.selected });
      await this.settle(this.current.selected);
      this.set({ info: UNINSTALLED });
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
      await this.settle(sim);
      this.notifyAway(MOVE_FINISHED);
    } catch (e) {
      const text = failureText(e);
      if (text === 'Move cancelled.') this.set({ info: text });
      else this.set(this.failurePatch(e, null));
    } finally {
      this.set({ busy: false, installing: null, askClose: false, progress: { ...this.current.progress, [sim]: null } });
    }
  }

  /** The window came to the front or went behind another. */
  setWindowFocused(focused: boolean): void {
    this.windowFocused = focused;
  }

  /** Finished work is told on the desktop when the pilot is in another window. */
  private notifyAway(text: string): void {
    if (this.windowFocused) return;
    this.api.notify(text).catch(() => {
      // No notification service: the screen says it all the same.
    });
  }

  /**
   * The window was asked to close. While an installation runs the page asks "Pause it and
   * quit?"; otherwise (it ended meanwhile) the launcher simply quits.
   */
  onCloseRequested(): void {
    if (this.current.quitting) return;
    if (this.current.installing === null) {
      void this.quit(false);
      return;
    }
    this.set({ askClose: true, menuOpen: false });
  }

  /** "Keep installing": the window stays. */
  keepInstalling(): void {
    this.set({ askClose: false });
  }

  /** "Pause and quit" (or a quit with nothing running). */
  async quit(pause: boolean): Promise<void> {
    this.set({ askClose: false, quitting: true });
    try {
      await this.api.quit(pause);
    } catch (e) {
      this.set({ quitting: false, ...this.failurePatch(e, null) });
    }
  }

  /** Reads the pilot's settings quietly (the rate line's limit); a failure changes nothing. */
  private async loadSettings(): Promise<void> {
    try {
      this.set({ settings: (await this.api.invoke('get_settings')) as PilotSettings });
    } catch {
      // The rate line then simply does not say "limited".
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

  /**
   * Settings' Save: the limit (MB/s as typed; empty lifts it), the launch options and
   * whether to keep the last download, all at once. A refusal names the field it belongs to
   * and the panel stays open; null when everything was saved.
   */
  async saveSettings(limit: string, options: string, keep?: boolean): Promise<SettingsFailure | null> {
    let field: SettingsFailure['field'] = 'limit';
    try {
      await this.api.invoke('set_download_limit', { limit: limitArgument(limit) });
      field = 'options';
      await this.api.invoke('set_launch_options', { options, simulator: this.current.selected });
      const keepNow = this.current.settings?.keep_download ?? true;
      if (keep !== undefined && keep !== keepNow) {
        field = 'keep';
        await this.api.invoke('set_keep_download', { keep });
      }
      field = 'form';
      this.set({ settings: (await this.api.invoke('get_settings')) as PilotSettings });
      // Keeping the download or not changes what an update or a repair would fetch.
      if (keep !== undefined && keep !== keepNow && !this.locked) {
        this.set({ busy: true });
        try {
          await this.settle(this.current.selected);
        } finally {
          this.set({ busy: false });
        }
      }
      this.set({ settingsOpen: false });
      return null;
    } catch (e) {
      return { field, sentence: failureText(e) };
    }
  }

  /** "Open folder": the install location in the file manager. A failure goes to the error line. */
  async openGameFolder(): Promise<void> {
    this.set({ error: null, errorRetry: null, info: null });
    try {
      await this.api.openGameFolder(this.current.selected);
    } catch (e) {
      this.set(this.failurePatch(e, null));
    }
  }

  /** A copy of the game the launcher started is running (or its launch has just answered). */
  get playing(): boolean {
    return this.current.playing;
  }

  /**
   * Play. While a copy started by the launcher runs, Play first says so; the pilot then
   * starts another copy on purpose (`secondCopy`) or keeps the one that runs.
   */
  async launch(secondCopy = false): Promise<void> {
    if (this.locked) return;
    if (this.playing && !secondCopy) {
      this.set({ confirmSecondCopy: true });
      return;
    }
    this.set({ busy: true, launching: true, error: null, errorRetry: null, info: null, confirmSecondCopy: false });
    const eventsBefore = this.gameEvents;
    try {
      const reply = await this.api.invoke('launch_game', { simulator: this.current.selected });
      this.setOffline(reply === 'offline');
      // The game's own "running" event normally comes first; if none came yet, the game
      // runs as far as we know until its events say otherwise.
      if (this.gameEvents === eventsBefore) this.countCopies(0, 1);
    } catch (e) {
      const sentence = failureText(e);
      const email = this.current.report?.email ?? '';
      if (needsPassword(sentence) && email !== '') {
        // The saved session is gone: the password is asked for here, then the game starts.
        this.set({ sessionExpired: email, prompt: email, promptPassword: '', promptThen: 'launch', promptReason: sentence, menuOpen: false });
      } else this.set(this.failurePatch(e, 'launch'));
    } finally {
      this.set({ busy: false, launching: false });
    }
  }

  /** "Keep it": no second copy. */
  keepOneCopy(): void {
    this.set({ confirmSecondCopy: false });
  }

  /** Moves the running copies and the launches still waiting for their event. */
  private countCopies(copies: number, awaiting: number): void {
    const runningCopies = Math.max(0, this.current.runningCopies + copies);
    const awaitingStart = Math.max(0, this.current.awaitingStart + awaiting);
    const playing = runningCopies + awaitingStart > 0;
    const was = this.current.playing;
    this.set({ runningCopies, awaitingStart, playing, ...(playing ? {} : { confirmSecondCopy: false }) });
    if (playing && !was) this.announce(PLAYING);
    if (!playing && was) this.announce(GAME_CLOSED);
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
    // Each quarter of a download is said once.
    const pct = p.phase === 'download' || p.phase === 'content' ? progressPercent(p) : null;
    if (pct !== null) {
      const quarter = Math.floor(pct / 25);
      if (quarter > this.lastQuarter && quarter < 4) {
        this.lastQuarter = quarter;
        this.announce(`Downloading ${quarter * 25}%`);
      }
    }
  }

  /** The transfer line turned to "Waiting for the server…": said once per stall. */
  noteWaiting(): void {
    this.announce(WAITING_TEXT);
  }

  /** "game-state": {simulator, running}; a game the launcher started began or ended. */
  onGameState(payload: unknown): void {
    if (typeof payload !== 'object' || payload === null) return;
    const { simulator, running } = payload as { simulator?: unknown; running?: unknown };
    if (simulator !== this.current.selected || typeof running !== 'boolean') return;
    this.gameEvents++;
    if (running) {
      // A launch that already answered was waiting for this event: it is now a running copy.
      this.countCopies(1, this.current.awaitingStart > 0 ? -1 : 0);
    } else if (this.current.runningCopies > 0) {
      this.countCopies(-1, 0);
    } else {
      // Its "running" event never came (or came before the page listened).
      this.countCopies(0, -1);
    }
  }
}

/** The offered version of an updater check's reply, or null when it offers nothing usable. */
/** The notes an updater check's reply carries, trimmed; "" when it has none. */
function offeredNotes(descriptor: unknown): string {
  if (!descriptor || typeof descriptor !== 'object') return '';
  const notes = (descriptor as { notes?: unknown }).notes;
  return typeof notes === 'string' ? notes.trim() : '';
}

function offeredVersion(descriptor: unknown): string | null {
  if (!descriptor || typeof descriptor !== 'object') return null;
  const version = (descriptor as { version?: unknown }).version;
  return typeof version === 'string' && version !== '' ? version : null;
}
