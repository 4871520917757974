// A modal dialog: drawn above the whole window (so it is in view at every window size,
// never under the top bar), the keyboard kept inside while it is open, Escape closes it,
// and the focus goes back to the control that opened it.

import type { ComponentChildren } from 'preact';
import { useEffect, useLayoutEffect, useRef } from 'preact/hooks';

const FOCUSABLE =
  'input:not(:disabled), button:not(:disabled), select:not(:disabled), textarea:not(:disabled), a[href], summary, [tabindex]:not([tabindex="-1"])';

function focusables(root: HTMLElement): HTMLElement[] {
  return [...root.querySelectorAll<HTMLElement>(FOCUSABLE)].filter((el) => el.getClientRects().length > 0);
}

function usable(el: Element | null): el is HTMLElement {
  return el instanceof HTMLElement && el !== document.body && el.isConnected && !(el as HTMLButtonElement).disabled && el.getClientRects().length > 0;
}

export interface DialogProps {
  /** The element that names the dialog (its title), or else its name. */
  labelledBy?: string;
  label?: string;
  describedBy?: string;
  /** Escape, or the dialog's own Cancel. */
  onClose: () => void;
  /** Where the focus goes when the control that opened the dialog is gone (a menu entry). */
  returnTo?: string;
  /** An alert dialog: a question whose answer changes something. */
  alert?: boolean;
  class?: string;
  children: ComponentChildren;
}

export function Dialog({ labelledBy, label, describedBy, onClose, returnTo, alert = false, class: extra, children }: DialogProps) {
  const box = useRef<HTMLDivElement>(null);
  const opener = useRef<Element | null>(null);
  const close = useRef(onClose);
  close.current = onClose;
  // Set as the dialog goes: the focus it gives back is not pulled in again.
  const leaving = useRef(false);

  // Before the first paint: a key pressed right after the dialog opened already lands inside.
  useLayoutEffect(() => {
    opener.current = document.activeElement;
    const el = box.current;
    if (el) {
      const first = el.querySelector<HTMLElement>('[data-autofocus]') ?? focusables(el)[0] ?? el;
      first.focus();
    }
    const fallback = returnTo;
    return () => {
      leaving.current = true;
      // The focus goes back where it came from, or to the stand-in when that is gone.
      const back = opener.current;
      if (usable(back)) back.focus();
      else if (fallback) {
        const alt = document.querySelector(fallback);
        if (usable(alt)) alt.focus();
      }
    };
  }, []);

  useEffect(() => {
    // A focus that got outside (a click on the dimmed page) is taken back in.
    const onFocusIn = (e: FocusEvent) => {
      const el = box.current;
      if (leaving.current) return;
      if (el && e.target instanceof Node && !el.contains(e.target)) (focusables(el)[0] ?? el).focus();
    };
    document.addEventListener('focusin', onFocusIn);
    return () => document.removeEventListener('focusin', onFocusIn);
  }, []);

  const onKeyDown = (e: KeyboardEvent) => {
    const el = box.current;
    if (!el) return;
    if (e.key === 'Escape') {
      e.preventDefault();
      e.stopPropagation();
      close.current();
      return;
    }
    if (e.key !== 'Tab') return;
    const list = focusables(el);
    if (list.length === 0) {
      e.preventDefault();
      return;
    }
    const first = list[0]!;
    const last = list[list.length - 1]!;
    const at = document.activeElement;
    if (e.shiftKey && (at === first || !el.contains(at))) {
      e.preventDefault();
      last.focus();
    } else if (!e.shiftKey && (at === last || !el.contains(at))) {
      e.preventDefault();
      first.focus();
    }
  };

  return (
    <div class="dialog-backdrop">
      <div
        ref={box}
        class={extra ? `dialog ${extra}` : 'dialog'}
        role={alert ? 'alertdialog' : 'dialog'}
        aria-modal="true"
        aria-labelledby={labelledBy}
        aria-label={labelledBy ? undefined : label}
        aria-describedby={describedBy}
        tabIndex={-1}
        onKeyDown={onKeyDown}
      >
        {children}
      </div>
    </div>
  );
}
