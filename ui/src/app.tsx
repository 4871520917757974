// The page's screens. They render from the `Page` state and call its actions; every
// sentence from the native side is rendered as text, never as markup.

import { Fragment, type JSX, type Ref } from 'preact';
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { Dialog } from './dialog';
import logoUrl from './assets/logo.svg';
import markUrl from './assets/mark.svg';
import { ALREADY_RUNNING, OFFLINE_LINE, type LauncherCheck, type Page, type PageState } from './page';
import {
  chooseScreen,
  CHECK_LAUNCHER_UPDATES,
  CHECKING_LAUNCHER_UPDATES,
  failureHeadline,
  LAUNCHER_CHECK_FAILED,
  launcherCheckHeadline,
  LAUNCHER_NAME,
  LAUNCHER_UP_TO_DATE,
  RESTART_TO_UPDATE,
  splitPath,
  updateReadyText,
  installationRow,
  installedText,
  latestText,
  menuHint,
  primaryButton,
  canCancel,
  progressLabel,
  progressPercent,
  rememberedAccounts,
  rememberHint,
  rosterHint,
  settingsError,
  submitLabel,
  isSignedIn,
  damageText,
  repairDetail,
  REPAIR,
  UNRECORDED_HEADLINE,
  type VerifyOutcome,
  type AccountInfo,
  type AuthState,
  type Manifest,
  type Progress,
} from './rules';
import { transferLine, WAITING_TEXT, type Transfer } from './transfer';
import { CloseQuestion, FieldError, GameMenu, PausedDownload, selectedKept, SettingsPanel, unbrokenFigures, UninstallQuestion } from './lifecycle-ui';
import { keptIsStale, limitedLine, PAUSE, resumeLabel, startOverLabel } from './lifecycle';

function usePageState(page: Page): PageState {
  const [state, setState] = useState(page.state);
  // Subscribed before the first paint: an effect would run a frame later, and every state
  // the page went through in between would never be drawn.
  useLayoutEffect(() => {
    setState(page.state);
    return page.subscribe(() => setState(page.state));
  }, [page]);
  return state;
}

/** Focuses the element once, when it appears. */
function useAutoFocus<T extends HTMLElement>() {
  const ref = useRef<T>(null);
  useEffect(() => {
    ref.current?.focus();
  }, []);
  return ref;
}

const FOCUSABLE = 'input:not(:disabled), button:not(:disabled), a[href], [tabindex]:not([tabindex="-1"])';

/**
 * Keeps keyboard focus where a pilot expects it: on the first control of each new screen or
 * form mode (or on the control marked data-autofocus), and, when the focused control goes
 * away or is disabled (a pick in the menu, Install pressed), on the screen itself until a
 * control can take it again.
 */
function useScreenFocus(key: string, failure: string | null) {
  const root = useRef<HTMLDivElement>(null);
  const parked = useRef(false);
  const lastKey = useRef<string | null>(null);
  const lastFailure = useRef<string | null>(null);
  /** Where the page itself last put the focus; the pilot has not moved it while it is still there. */
  const placed = useRef<Element | null>(null);
  useEffect(() => {
    const el = root.current;
    if (!el) return;
    const active = document.activeElement;
    // An open dialog keeps the focus itself, and gives it back when it closes.
    if (el.querySelector('[aria-modal="true"]')) return;
    const changed = lastKey.current !== key;
    lastKey.current = key;
    const failed = failure !== null && failure !== lastFailure.current;
    lastFailure.current = failure;
    const lost = !active || active === document.body || !el.contains(active) || (active as HTMLButtonElement).disabled;
    const onScreen = parked.current && active !== null && active.matches('[data-screen]');
    const main = el.querySelector<HTMLElement>('[data-autofocus]:not(:disabled)');
    // The page put the focus on a stand-in while the main action was not ready: hand it on.
    const upgrade = main !== null && active !== null && active === placed.current && active !== main;
    // A failure on the home screen: its Retry, or else the main action, takes the focus.
    const retry = failed ? el.querySelector<HTMLElement>('.failure-retry:not(:disabled)') : null;
    if (failed && el.querySelector('.home') && (retry || main)) {
      const target = retry ?? main!;
      parked.current = false;
      placed.current = target;
      if (target !== active) target.focus();
      return;
    }
    if (!changed && !lost && !onScreen && !upgrade) return;
    const target = main ?? el.querySelector<HTMLElement>(FOCUSABLE);
    if (target) {
      parked.current = false;
      placed.current = target;
      if (target !== active) target.focus();
    } else {
      // Nothing to focus yet: keep the focus in the screen rather than let it fall to the body.
      const screen = el.querySelector<HTMLElement>('[data-screen]');
      parked.current = !!screen;
      screen?.focus();
    }
  });
  return root;
}

export function App({ page }: { page: Page }) {
  const s = usePageState(page);
  const screen = chooseScreen(s);
  const focusKey = `${screen}|${screen === 'form' ? s.mode : ''}|${screen === 'roster' ? (s.prompt ?? '') : ''}`;
  const root = useScreenFocus(focusKey, s.error);
  let body: JSX.Element;
  if (screen === 'update') body = <UpdateScreen text={s.updateText ?? ''} />;
  else if (screen === 'start') body = <StartScreen />;
  else if (screen === 'roster') body = <RosterScreen page={page} s={s} />;
  else if (screen === 'form') body = <FormScreen page={page} s={s} />;
  else body = <HomeScreen page={page} s={s} />;
  return (
    <div class="app" ref={root}>
      {body}
      <Announcer text={s.announcement.text} seq={s.announcement.seq} />
    </div>
  );
}

/**
 * The polite live region: the progress of an installation and other news a pilot who does
 * not look at the screen should hear. Failures are alerts of their own.
 */
function Announcer({ text, seq }: { text: string; seq: number }) {
  return (
    <div class="sr-only" aria-live="polite" aria-atomic="true">
      {text !== '' && <span key={seq}>{text}</span>}
    </div>
  );
}

// ---- Shared pieces ----

/** The logo and subtitle; on screens without a title of their own the logo is the page's heading. */
function Brand({ heading = false }: { heading?: boolean }) {
  const logo = <img class="brand-logo" src={logoUrl} alt="Veltaris Simulator" width={260} height={72} />;
  return (
    <div class="brand">
      {heading ? <h1 class="brand-heading">{logo}</h1> : logo}
      <p class="brand-subtitle">Simulator Launcher</p>
    </div>
  );
}

type Children = JSX.Element | null | false | (JSX.Element | null | false)[];

function Centered({
  children,
  label,
  brandHeading = false,
  page,
  s,
}: {
  children: Children;
  label: string;
  brandHeading?: boolean;
  page?: Page;
  s?: PageState;
}) {
  return (
    <main class="centered" aria-label={label} tabIndex={-1} data-screen>
      {page && s && <UpdateNotice page={page} s={s} />}
      <div class="column">
        <Brand heading={brandHeading} />
        {children}
      </div>
    </main>
  );
}

/**
 * The error line. A failure of a known family gets a plain headline above the command's own
 * sentence (which stays exactly as it came, in smaller text), and Retry where repeating the
 * action can help.
 */
function ErrorLine({ text, page, s }: { text: string | null; page?: Page; s?: PageState }) {
  if (text === null) return null;
  const family = failureHeadline(text, s?.errorContext ?? {});
  if (!family) {
    return (
      <p class="line line-error" role="alert">
        {text}
      </p>
    );
  }
  const canRetry = !!page && !!s && s.errorRetry !== null;
  // The headline says what happened and what to do; the technical sentence is there for
  // whoever wants it, folded away for sighted and screen-reader users alike.
  return (
    <div class="failure" role="alert">
      <p class="failure-headline">{family.headline}</p>
      <details class="failure-details">
        <summary>Details</summary>
        <p class="line failure-detail">{text}</p>
      </details>
      {canRetry && (
        <button type="button" class="secondary small failure-retry" disabled={s.busy || s.installing !== null} onClick={() => void page.retry()}>
          Retry
        </button>
      )}
    </div>
  );
}

/**
 * Settings the launcher may not use (a launcher once run as another user made them that
 * user's): the native side's sentence, which says whose they are and how to give them back.
 */
function SettingsError({ report }: { report: AuthState | null }) {
  const sentence = settingsError(report);
  if (sentence === null) return null;
  return (
    <section class="notice settings-notice" role="alert" aria-label="Settings file">
      <strong>{sentence}</strong>
    </section>
  );
}

/** A launcher update that arrived after the start-up went on: the pilot restarts when it suits. */
function UpdateNotice({ page, s }: { page: Page; s: PageState }) {
  if (s.updateFailure !== null) {
    return (
      <section class="update-notice update-failure" aria-label="Launcher update">
        <p class="line line-error" role="alert">
          {s.updateFailure}
        </p>
      </section>
    );
  }
  if (s.lateUpdate === null) return null;
  const locked = s.busy || s.installing !== null;
  return (
    <section class="update-notice" aria-label="Launcher update">
      <p class="update-notice-text">{updateReadyText(s.lateUpdate)}</p>
      <button type="button" class="secondary small" disabled={locked} onClick={() => void page.restartToUpdate()}>
        {RESTART_TO_UPDATE}
      </button>
      {s.lateUpdateNotes !== '' && (
        <details class="notes update-notes">
          <summary>What's new in {s.lateUpdate}</summary>
          <p class="notes-text">{s.lateUpdateNotes}</p>
        </details>
      )}
    </section>
  );
}

// ---- Start ----

function StartScreen() {
  return (
    <Centered label="Starting" brandHeading>
      <p class="starting" aria-live="polite">
        Starting…
      </p>
    </Centered>
  );
}

function InfoLine({ text }: { text: string | null }) {
  if (text === null) return null;
  return (
    <p class="line line-info" role="status">
      {text}
    </p>
  );
}

function IndeterminateFill() {
  return <div class="bar-fill bar-fill-indeterminate" />;
}

// ---- Launcher update ----

function UpdateScreen({ text }: { text: string }) {
  return (
    <Centered label="Launcher update" brandHeading>
      <div class="update">
        <div class="bar" role="progressbar" aria-label="Launcher update" aria-valuetext={text}>
          <IndeterminateFill />
        </div>
        <p class="bar-label" aria-live="polite">
          {text}
        </p>
      </div>
    </Centered>
  );
}

// ---- Sign-in: roster ----

function RosterScreen({ page, s }: { page: Page; s: PageState }) {
  const accounts = rememberedAccounts(s.report);
  return (
    <Centered label="Choose a pilot" page={page} s={s}>
      <section class="card">
        <h1 class="title">Choose a pilot</h1>
        <SettingsError report={s.report} />
        <ul class="roster">
          {accounts.map((a) =>
            s.prompt === a.email ? (
              <PromptRow key={a.email} page={page} s={s} account={a} />
            ) : (
              <li key={a.email} class="roster-row">
                <button type="button" class="pick" disabled={s.busy} onClick={() => void page.pickAccount(a.email)}>
                  <span class="pick-avatar" aria-hidden="true">
                    {initial(a.email)}
                  </span>
                  <span class="pick-text">
                    <span class="pick-email">
                      <EmailText email={a.email} />
                    </span>
                    <span class={a.ready ? 'pick-hint pick-hint-ready' : 'pick-hint'}>{rosterHint(a)}</span>
                  </span>
                </button>
                <button
                  type="button"
                  class="forget"
                  title="Forget this account"
                  aria-label={`Forget ${a.email}`}
                  onClick={() => page.askForget(a.email)}
                >
                  ✕
                </button>
              </li>
            ),
          )}
        </ul>
        <button type="button" class="ghost add" onClick={() => page.addAnotherAccount()}>
          ＋ Add another account
        </button>
        <ErrorLine text={s.error} page={page} s={s} />
      </section>
      {s.confirmForget !== null && <ForgetQuestion page={page} email={s.confirmForget} />}
    </Centered>
  );
}

/** A pilot's "✕" asks first; nothing is removed until "Forget". */
function ForgetQuestion({ page, email }: { page: Page; email: string }) {
  return (
    <Dialog
      alert
      class="question forget-question"
      label={`Forget ${email}?`}
      describedBy="forget-title"
      returnTo=".account-button, .roster .pick"
      onClose={() => page.keepAccount()}
    >
      <p id="forget-title" class="dialog-title forget-question-text">
        Forget <span class="mono email-text">{email}</span> on this computer?
      </p>
      <div class="question-actions forget-question-actions">
        <button type="button" class="secondary small forget-confirm" onClick={() => void page.confirmForgetAccount()}>
          Forget
        </button>
        <button type="button" class="ghost small" data-autofocus onClick={() => page.keepAccount()}>
          Keep
        </button>
      </div>
    </Dialog>
  );
}

/** The password field and its two buttons, the same in the roster and in the home screen's dialog. */
function PromptControls({ page, s, input, invalid }: { page: Page; s: PageState; input?: Ref<HTMLInputElement>; invalid?: boolean }) {
  return (
    <div class="prompt-controls">
      <input
        ref={input}
        data-autofocus
        class="input mono"
        type="password"
        placeholder="Password"
        aria-label="Password"
        autoComplete="current-password"
        value={s.promptPassword}
        aria-invalid={invalid ? 'true' : undefined}
        onInput={(e) => page.setPromptPassword(e.currentTarget.value)}
      />
      <button type="submit" class="primary small" disabled={s.busy}>
        {s.busy ? '…' : 'Sign in'}
      </button>
      <button type="button" class="ghost small" onClick={() => page.cancelPrompt()}>
        Cancel
      </button>
    </div>
  );
}

/**
 * The home screen's password prompt, the roster's own form in a dialog: a pilot whose saved
 * session no longer works types the password again where they are, then goes on.
 */
function PasswordDialog({ page, s, email }: { page: Page; s: PageState; email: string }) {
  const onSubmit = (e: Event) => {
    e.preventDefault();
    void page.submitPrompt();
  };
  return (
    <Dialog class="password-dialog" labelledBy="password-title" describedBy="password-reason" returnTo=".play:not(:disabled), .account-button" onClose={() => page.cancelPrompt()}>
      <h2 id="password-title" class="dialog-title">
        Sign in again
      </h2>
      <p id="password-reason" class="question-detail">
        {s.promptReason ?? 'Your saved sign-in needs your password again.'}
      </p>
      <form class="prompt" onSubmit={onSubmit} aria-label={`Password for ${email}`}>
        <span class="prompt-email">
          <EmailText email={email} />
        </span>
        <PromptControls page={page} s={s} invalid={s.error !== null} />
      </form>
      <ErrorLine text={s.error} page={page} s={s} />
    </Dialog>
  );
}

function PromptRow({ page, s, account }: { page: Page; s: PageState; account: AccountInfo }) {
  const input = useAutoFocus<HTMLInputElement>();
  const onSubmit = (e: Event) => {
    e.preventDefault();
    void page.submitPrompt();
  };
  return (
    <li class="roster-row roster-row-prompt">
      <form
        class="prompt"
        onSubmit={onSubmit}
        aria-label={`Password for ${account.email}`}
        onKeyDown={(e) => {
          if (e.key === 'Escape') {
            e.preventDefault();
            page.cancelPrompt();
          }
        }}
      >
        <span class="prompt-email">
          <EmailText email={account.email} />
        </span>
        <PromptControls page={page} s={s} input={input} />
      </form>
    </li>
  );
}

/**
 * An e-mail shown whole: it wraps where it has to, after the "@" first and then before a
 * ".", never inside a word while those chances are left. The break chances add no text, so
 * the e-mail still reads and copies as it is.
 */
export function EmailText({ email }: { email: string }) {
  const parts = email.split(/(?<=@)|(?=\.)/);
  return (
    <span class="email-text">
      {parts.map((part, i) => (
        <Fragment key={i}>
          {i > 0 && <wbr />}
          {part}
        </Fragment>
      ))}
    </span>
  );
}

function initial(email: string): string {
  const c = email.trim().charAt(0);
  return c ? c.toUpperCase() : '?';
}

// ---- Sign-in: form ----

const FORM_TITLES = {
  'sign-in': 'Sign in',
  'create-account': 'Create account',
  reset: 'Reset password',
} as const;

function FormScreen({ page, s }: { page: Page; s: PageState }) {
  const email = useAutoFocus<HTMLInputElement>();
  const hasAccounts = rememberedAccounts(s.report).length > 0;
  const signedIn = isSignedIn(s.report);
  const onSubmit = (e: Event) => {
    e.preventDefault();
    void page.submit();
  };
  return (
    <Centered label={FORM_TITLES[s.mode]} page={page} s={s}>
      <section class="card">
        <h1 class="title">{FORM_TITLES[s.mode]}</h1>
        <SettingsError report={s.report} />
        <form class="form" onSubmit={onSubmit} noValidate>
          <label class="label" for="email">
            Email
          </label>
          <input
            ref={email}
            id="email"
            class="input mono"
            type="email"
            name="email"
            autoComplete="username"
            placeholder="pilot@example.com"
            value={s.email}
            aria-invalid={s.fieldErrors.email !== undefined ? 'true' : undefined}
            aria-describedby={s.fieldErrors.email !== undefined ? 'email-error' : undefined}
            onInput={(e) => page.setEmail(e.currentTarget.value)}
          />
          <FieldError id="email-error" text={s.fieldErrors.email} />
          {s.mode !== 'reset' && (
            <>
              <label class="label" for="password">
                Password
              </label>
              <input
                id="password"
                class="input mono"
                type="password"
                name="password"
                autoComplete={s.mode === 'create-account' ? 'new-password' : 'current-password'}
                placeholder="••••••••"
                value={s.password}
                aria-invalid={s.fieldErrors.password !== undefined ? 'true' : undefined}
                aria-describedby={s.fieldErrors.password !== undefined ? 'password-error' : undefined}
                onInput={(e) => page.setPassword(e.currentTarget.value)}
              />
              <FieldError id="password-error" text={s.fieldErrors.password} />
              <label class="check">
                <input
                  type="checkbox"
                  checked={s.remember}
                  onChange={(e) => page.setRemember(e.currentTarget.checked)}
                  aria-describedby="remember-hint"
                />
                <span>Remember me on this device</span>
              </label>
              <p id="remember-hint" class="hint">
                {rememberHint(s.remember)}
              </p>
            </>
          )}
          <button type="submit" class="primary wide" disabled={s.busy}>
            {submitLabel(s.mode, s.busy)}
          </button>
          <InfoLine text={s.info} />
          <ErrorLine text={s.error} page={page} s={s} />
        </form>
        <nav class="links" aria-label="Other choices">
          {s.mode !== 'sign-in' && (
            <button type="button" class="link" onClick={() => page.setMode('sign-in')}>
              Sign in
            </button>
          )}
          {s.mode !== 'create-account' && (
            <button type="button" class="link" onClick={() => page.setMode('create-account')}>
              Create account
            </button>
          )}
          {s.mode !== 'reset' && (
            <button type="button" class="link" onClick={() => page.setMode('reset')}>
              Forgot password?
            </button>
          )}
          {hasAccounts && (
            <button type="button" class="link" onClick={() => page.cancelAdding()}>
              {signedIn ? 'Cancel' : 'Back to pilots'}
            </button>
          )}
        </nav>
      </section>
    </Centered>
  );
}

// ---- Home ----

function HomeScreen({ page, s }: { page: Page; s: PageState }) {
  return (
    <div class="home">
      <TopBar page={page} s={s} />
      <main class="content" aria-label="Veltaris" tabIndex={-1} data-screen>
        <UpdateNotice page={page} s={s} />
        <SimulatorPanel page={page} s={s} />
      </main>
      {s.settingsOpen && <SettingsPanel page={page} s={s} />}
      <UninstallQuestion page={page} s={s} />
      {s.confirmForget !== null && <ForgetQuestion page={page} email={s.confirmForget} />}
      {s.prompt !== null && <PasswordDialog page={page} s={s} email={s.prompt} />}
    </div>
  );
}

function TopBar({ page, s }: { page: Page; s: PageState }) {
  const locked = s.busy || s.installing !== null;
  // While an installation runs the pilot may still open Settings (a new speed limit reaches
  // the running download); switching, adding and signing out wait for it to end.
  const menuReachable = !locked || s.installing !== null;
  const accounts = rememberedAccounts(s.report);
  const accountButton = useRef<HTMLButtonElement>(null);
  const wasOpen = useRef(s.menuOpen);
  const refocus = useRef(false);
  useEffect(() => {
    // A pick inside the menu removes the focused button with the menu: give the focus
    // back to the account button (once it is enabled again) rather than leave keyboard
    // users at the top of the page.
    const lost = !document.activeElement || document.activeElement === document.body;
    if (wasOpen.current && !s.menuOpen && lost) refocus.current = true;
    wasOpen.current = s.menuOpen;
    if (refocus.current && menuReachable && lost) {
      refocus.current = false;
      accountButton.current?.focus();
    }
  }, [s.menuOpen, menuReachable]);
  const account = useRef<HTMLDivElement>(null);
  // The menu's keys are heard from the start, not only once the open menu has painted: an
  // Escape pressed right after the click that opens it still folds it.
  useLayoutEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape' && page.state.menuOpen && page.state.confirmForget === null) {
        const inside = account.current?.contains(document.activeElement) ?? false;
        page.closeMenu();
        if (inside) accountButton.current?.focus();
      }
    };
    const onPress = (e: PointerEvent) => {
      if (!page.state.menuOpen || page.state.confirmForget !== null) return;
      if (!account.current?.contains(e.target as Node)) page.closeMenu();
    };
    document.addEventListener('keydown', onKey);
    document.addEventListener('pointerdown', onPress);
    return () => {
      document.removeEventListener('keydown', onKey);
      document.removeEventListener('pointerdown', onPress);
    };
  }, [page]);
  // Tab out of the open menu folds it: no control hidden under it takes the next key.
  const onFocusOut = (e: FocusEvent) => {
    const to = e.relatedTarget as Node | null;
    if (to === null || !page.state.menuOpen) return;
    if (account.current?.contains(to)) return;
    // The menu's own forget question is part of it.
    if (to instanceof Element && to.closest('[aria-modal="true"]')) return;
    page.closeMenu();
  };
  return (
    <header class="topbar">
      <div class="product">
        <img class="product-mark" src={markUrl} alt="" width={28} height={28} />
        <span class="product-name">Veltaris</span>
      </div>
      <div class="account" ref={account} onFocusOut={onFocusOut}>
        <button
          ref={accountButton}
          type="button"
          class="account-button"
          disabled={!menuReachable}
          aria-expanded={s.menuOpen}
          aria-controls="account-menu"
          onClick={() => page.toggleMenu()}
        >
          <span class="account-email" title={s.report?.email ?? ''}>
            {s.report?.email ?? ''}
          </span>
          <span class="caret" aria-hidden="true">
            ▾
          </span>
        </button>
        {s.menuOpen && (
          <div class="menu" id="account-menu" role="group" aria-label="Pilots">
            <p class="menu-title">Pilots</p>
            <ul class="menu-list">
              {accounts.map((a) => (
                <li key={a.email} class={a.active ? 'menu-row menu-row-active' : 'menu-row'}>
                  <button
                    type="button"
                    class="menu-pick"
                    disabled={locked}
                    aria-current={a.active ? 'true' : undefined}
                    onClick={() => void page.pickFromMenu(a)}
                  >
                    <span class="menu-email">
                      <EmailText email={a.email} />
                    </span>
                    <span class="menu-hint">{menuHint(a)}</span>
                  </button>
                  {!a.active && (
                    <button
                      type="button"
                      class="forget"
                      title="Forget this account"
                      aria-label={`Forget ${a.email}`}
                      disabled={locked}
                      onClick={() => page.askForget(a.email)}
                    >
                      ✕
                    </button>
                  )}
                </li>
              ))}
            </ul>
            <div class="menu-actions">
              <button type="button" class="menu-action" disabled={locked} onClick={() => page.addAccountFromMenu()}>
                ＋ Add account
              </button>
              <button type="button" class="menu-action" disabled={!menuReachable} onClick={() => void page.openSettings(true)}>
                Settings…
              </button>
              <button type="button" class="menu-action" disabled={locked} onClick={() => void page.signOut()}>
                Sign out
              </button>
            </div>
            <div class="menu-about">
              <p class="menu-version">
                {LAUNCHER_NAME}
                {s.launcherVersion !== null && <span class="mono"> {s.launcherVersion}</span>}
              </p>
              <button
                type="button"
                class="menu-action"
                disabled={locked || s.launcherCheck.kind === 'checking' || s.updateText !== null}
                onClick={() => void page.checkLauncherUpdates()}
              >
                {CHECK_LAUNCHER_UPDATES}
              </button>
              <LauncherCheckLine check={s.launcherCheck} />
            </div>
          </div>
        )}
      </div>
    </header>
  );
}

/** The outcome of the menu's launcher update check, said quietly under its button. */
function LauncherCheckLine({ check }: { check: LauncherCheck }) {
  let body: JSX.Element | null = null;
  if (check.kind === 'checking') body = <p class="menu-check">{CHECKING_LAUNCHER_UPDATES}</p>;
  else if (check.kind === 'current') body = <p class="menu-check">{LAUNCHER_UP_TO_DATE}</p>;
  else if (check.kind === 'found') body = <p class="menu-check">{updateReadyText(check.version)}</p>;
  else if (check.kind === 'failed')
    body = (
      <>
        <p class="menu-check menu-check-failed">{LAUNCHER_CHECK_FAILED}</p>
        <p class="menu-check">{launcherCheckHeadline(check.sentence)}</p>
        <details class="menu-check-details">
          <summary>Details</summary>
          <p class="menu-check menu-check-detail">{check.sentence}</p>
        </details>
      </>
    );
  return (
    <div class="menu-check-line" aria-live="polite">
      {body}
    </div>
  );
}

const DESCRIPTION =
  'Fly Foundry and Strike, learn with 13 lessons, or race two laps across the depot. ' +
  'Your pilot record follows your Veltaris account.';
const NOTE =
  'Replaces Classic. Your existing account, medals and qualification carry over. ' +
  'Previous installations are kept on disk.';
const UNAVAILABLE_DETAIL =
  'The replacement macOS build is awaiting native validation. ' +
  'Your pilot record and previous installation are retained.';

function SimulatorPanel({ page, s }: { page: Page; s: PageState }) {
  const sim = s.selected;
  const locked = s.busy || s.installing !== null;
  const row = installationRow(s.report, sim);
  const release = s.releases.release[sim];
  const progress = s.progress[sim];
  const primary = primaryButton({
    installation: row,
    release,
    updateSize: s.updateSizes[sim] ?? null,
    installingSelected: s.installing === sim,
    launching: s.launching,
    locked,
    playing: s.playing,
  });
  const onPrimary = () => void (primary.action === 'launch' ? page.launch() : page.installOrUpdate());
  // A kept download makes the install or update a Resume of it.
  const kept = selectedKept(s);
  // Bytes kept from another release cannot be taken up: the main action says it starts over.
  const offered = release.status === 'ready' && release.manifest ? release.manifest : null;
  const primaryLabel =
    kept && primary.action !== 'launch' && s.installing === null
      ? keptIsStale(kept, offered)
        ? startOverLabel(offered!.sizeBytes)
        : resumeLabel(kept)
      : primary.label;

  return (
    <section class="panel" aria-label="Simulator">
      <div class="intro">
        <p class="eyebrow">FPV simulator</p>
        <h1 class="hero-title">Veltaris</h1>
        <p class="description">{DESCRIPTION}</p>
        <p class="note">{NOTE}</p>
      </div>

      <div class="actions">
        <dl class="versions">
          <div class="version">
            <dt>Installed</dt>
            <dd>{installedText(row)}</dd>
          </div>
          <div class="version">
            <dt>Latest release</dt>
            <dd>{latestText(release)}</dd>
          </div>
        </dl>

        {release.manifest && release.status !== 'unavailable' && <PatchNotes manifest={release.manifest} />}

        {release.status === 'unavailable' && (
          <div class="notice">
            <p>
              <strong>Veltaris is not available on this platform yet.</strong>
            </p>
            <p>{UNAVAILABLE_DETAIL}</p>
          </div>
        )}

        {release.status === 'error' && (
          <div class="notice">
            <p>
              <strong>Couldn’t check for Veltaris updates.</strong>
            </p>
            <p>{row.game_installed ? 'Your installed version is still available.' : 'Retry to check the download.'}</p>
            <button type="button" class="secondary" disabled={locked} onClick={() => void page.checkRelease(sim)}>
              Retry release check
            </button>
          </div>
        )}

        {row.install_path !== '' && release.status !== 'unavailable' && (
          <div class="location">
            <div class="location-head">
              <span class="location-label">{row.game_installed ? 'Installed at' : 'Install location'}</span>
              {!row.game_installed && (
                <button type="button" class="link" disabled={locked} onClick={() => void page.changeLocation()}>
                  Change…
                </button>
              )}
              <GameMenu page={page} s={s} />
            </div>
            <PathText path={row.install_path} />
          </div>
        )}

        <button type="button" class="play" data-autofocus disabled={!primary.enabled} onClick={onPrimary}>
          {unbrokenFigures(primaryLabel)}
        </button>

        {s.confirmSecondCopy && s.playing && (
          <section class="notice second-copy" aria-label="Veltaris is running">
            <p>
              <strong>{ALREADY_RUNNING}</strong>
            </p>
            <div class="notice-actions">
              <button type="button" class="secondary" onClick={() => void page.launch(true)}>
                Start another copy
              </button>
              <button type="button" class="ghost" data-autofocus onClick={() => page.keepOneCopy()}>
                Don't start another
              </button>
            </div>
          </section>
        )}

        {s.offline && row.game_installed && <p class="line line-offline">{OFFLINE_LINE}</p>}

        <CloseQuestion page={page} s={s} />
        <PausedDownload page={page} s={s} />
        {progress && (
          <InstallProgress
            progress={progress}
            transfer={s.transfer}
            limit={s.settings?.download_speed_limit ?? null}
            onCancel={() => void page.cancelInstall()}
            onWaiting={() => page.noteWaiting()}
          />
        )}

        {s.verified !== null && row.game_installed && (
          <VerifyNotice
            outcome={s.verified}
            keptBytes={s.settings?.kept_download_bytes ?? 0}
            downloadBytes={release.manifest?.sizeBytes ?? null}
            disabled={locked || s.playing}
            onRepair={() => void page.repair()}
          />
        )}

        <ErrorLine text={s.error} page={page} s={s} />
        <InfoLine text={s.info} />
      </div>
    </section>
  );
}

function InstallProgress({
  progress,
  transfer,
  limit,
  onCancel,
  onWaiting,
}: {
  progress: Progress;
  transfer: Transfer | null;
  /** The download speed limit in bytes per second, or null. */
  limit: number | null;
  onCancel: () => void;
  onWaiting: () => void;
}) {
  const pct = progressPercent(progress);
  const line = limitedLine(useTransferLine(transfer, onWaiting), limit, WAITING_TEXT);
  // What the bar says to assistive technology: "42 % · 12 MB/s · about 3 min left".
  const valueText = [pct !== null ? `${pct}%` : progressLabel(progress), line].filter((x) => x !== null).join(' · ');
  return (
    <div class="progress">
      <div class="bar-row">
        <div
          class="bar"
          role="progressbar"
          aria-label={progress.phase === 'verify' ? 'Veltaris file check' : 'Veltaris installation'}
          aria-valuemin={0}
          aria-valuemax={100}
          aria-valuenow={pct ?? undefined}
          aria-valuetext={valueText}
        >
          {pct === null ? <IndeterminateFill /> : <div class="bar-fill" style={{ width: `${pct}%` }} />}
        </div>
        {/* A download or an unpack pauses (its bytes stay for Resume); a move is cancelled. */}
        {canCancel(progress) && (
          <button
            type="button"
            data-autofocus
            class="secondary small cancel-install"
            aria-label={progress.phase === 'move' ? 'Cancel the move' : 'Pause installation'}
            onClick={onCancel}
          >
            {progress.phase === 'move' ? 'Cancel' : PAUSE}
          </button>
        )}
      </div>
      <p class="bar-label">{progressLabel(progress)}</p>
      {line !== null && <p class="bar-rate">{line}</p>}
    </div>
  );
}

/** A file check that found damage, or had nothing to check against: Repair is offered. */
function VerifyNotice({
  outcome,
  keptBytes,
  downloadBytes,
  disabled,
  onRepair,
}: {
  outcome: VerifyOutcome;
  /** The package kept beside the game (0 when none): Repair takes the files from it. */
  keptBytes: number;
  /** What Repair downloads without a kept package, when known. */
  downloadBytes: number | null;
  disabled: boolean;
  onRepair: () => void;
}) {
  if (outcome.kind === 'intact') return null;
  const headline = outcome.kind === 'damaged' ? damageText(outcome.damaged.length, outcome.missing.length) : UNRECORDED_HEADLINE;
  const detail = repairDetail(outcome.kind === 'damaged' ? 'damaged' : 'unrecorded', keptBytes, downloadBytes);
  return (
    <section class="notice verify-notice" aria-label="File check">
      <p>
        <strong>{headline}</strong>
      </p>
      <p>{detail}</p>
      {/* Repair before the list: at the smallest window an opened list must not push it out of view. */}
      <button type="button" class="secondary" disabled={disabled} onClick={onRepair}>
        {REPAIR}
      </button>
      {outcome.kind === 'damaged' && (
        <details class="verify-files">
          <summary>Show the files</summary>
          <ul class="verify-list mono" tabIndex={0} aria-label="Files that differ or are missing">
            {outcome.damaged.map((path) => (
              <li key={`d:${path}`}>{path}</li>
            ))}
            {outcome.missing.map((path) => (
              <li key={`m:${path}`}>{path} (missing)</li>
            ))}
          </ul>
        </details>
      )}
    </section>
  );
}

/**
 * Rate and time left; re-read every second so a launcher that falls silent is noticed.
 * `onWaiting` hears each turn to "Waiting for the server…".
 */
function useTransferLine(transfer: Transfer | null, onWaiting: () => void): string | null {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    setNow(Date.now());
    if (!transfer) return undefined;
    const timer = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(timer);
  }, [transfer]);
  const line = transferLine(transfer, Math.max(now, transfer?.seenAt ?? 0));
  const waiting = line === WAITING_TEXT;
  const wasWaiting = useRef(false);
  useEffect(() => {
    if (waiting && !wasWaiting.current) onWaiting();
    wasWaiting.current = waiting;
  }, [waiting]);
  return line;
}

/** The release's notes, folded away until the pilot opens them; always plain text. */
function PatchNotes({ manifest }: { manifest: Manifest }) {
  const notes = typeof manifest.patchNotes === 'string' ? manifest.patchNotes.trim() : '';
  if (notes === '') return null;
  return (
    <details class="notes">
      <summary>What's new in {manifest.version}</summary>
      <p class="notes-text">{notes}</p>
    </details>
  );
}

/**
 * A path on one line, cut in the middle when it is too long: the last folders stay in view.
 * The two parts are inline boxes of one line (boxes of a flex row copy with a line break
 * between them); in the monospace face the tail is as many `ch` wide as it has characters,
 * and the head gets the rest, in whole characters, so that its ellipsis meets the tail
 * without a gap.
 * Assistive technology reads the path whole, as one text, from a copy beside it that is not
 * drawn and not copied with a selection; the drawn parts are hidden from it.
 */
function PathText({ path }: { path: string }) {
  const { head, tail } = splitPath(path);
  // The tail's own last folder never gives way: when even the tail is too long, the folder
  // before it is cut in its middle instead, so the place the game goes stays readable.
  const sep = tail.lastIndexOf('/') > 0 ? '/' : tail.lastIndexOf('\\') > 0 ? '\\' : null;
  const at = sep === null ? -1 : tail.lastIndexOf(sep, tail.length - 2);
  const mid = at > 0 ? tail.slice(0, at) : '';
  const last = at > 0 ? tail.slice(at) : tail;
  return (
    <>
      <span
        class="location-path mono"
        title={path}
        aria-hidden="true"
        style={{ '--tail': `${tail.length}ch`, '--last': `${last.length}ch`, '--head-min': head !== '' ? '1.5em' : '0px' }}
      >
        {head !== '' && <span class="location-path-head">{head}</span>}
        {mid !== '' && <span class="location-path-mid">{mid}</span>}
        <span class="location-path-tail">{last}</span>
      </span>
      <span class="sr-only location-path-whole">{path}</span>
    </>
  );
}
