// Keeps keyboard focus inside an open dialog or drawer: focus moves in when it opens (to the
// element marked data-autofocus, else the first focusable one, else the container), Tab and
// Shift+Tab wrap at the ends, Escape calls onClose, and focus returns to what had it before.
// Traps stack: a dialog opened from a drawer owns the keys until it closes.
import { useEffect, useRef, type RefObject } from 'react';

const FOCUSABLE = [
  'a[href]',
  'button:not([disabled])',
  'input:not([disabled]):not([type="hidden"])',
  'select:not([disabled])',
  'textarea:not([disabled])',
  'summary',
  '[tabindex]:not([tabindex="-1"])',
].join(',');

export function focusableIn(root: HTMLElement): HTMLElement[] {
  return Array.from(root.querySelectorAll<HTMLElement>(FOCUSABLE)).filter(
    (el) => !el.closest('[inert]') && el.getClientRects().length > 0,
  );
}

interface Trap {
  root: HTMLElement;
  close: RefObject<(() => void) | undefined>;
}

const traps: Trap[] = [];

// The element focused before the current one: a control with autoFocus inside a dialog takes the
// focus before the dialog's effect runs, and the opener is then the one before.
let current: HTMLElement | null = null;
let previous: HTMLElement | null = null;
function noteFocus(e: FocusEvent) {
  if (!(e.target instanceof HTMLElement) || e.target === current) return;
  previous = current;
  current = e.target;
}

function onKey(e: KeyboardEvent) {
  const top = traps[traps.length - 1];
  if (!top || e.defaultPrevented) return;
  const { root } = top;
  if (e.key === 'Escape') {
    const close = top.close.current;
    if (!close) return;
    e.preventDefault();
    close();
    return;
  }
  if (e.key !== 'Tab') return;
  const items = focusableIn(root);
  const first = items[0];
  const last = items[items.length - 1];
  if (!first || !last) {
    e.preventDefault();
    return;
  }
  const at = document.activeElement;
  if (e.shiftKey && (at === first || !root.contains(at))) {
    e.preventDefault();
    last.focus();
  } else if (!e.shiftKey && (at === last || !root.contains(at))) {
    e.preventDefault();
    first.focus();
  }
}

if (typeof document !== 'undefined') {
  document.addEventListener('focusin', noteFocus, true);
  // Bubble phase on the document: a field that handles Escape itself (and stops it) goes first.
  document.addEventListener('keydown', onKey);
}

export function useFocusTrap(
  ref: RefObject<HTMLElement | null>,
  open: boolean,
  onClose?: () => void,
): void {
  const close = useRef(onClose);
  close.current = onClose;

  useEffect(() => {
    const root = ref.current;
    if (!open || !root) return;
    const active = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    const before = active && root.contains(active) ? previous : active;

    if (!root.contains(document.activeElement)) {
      const first = root.querySelector<HTMLElement>('[data-autofocus]') ?? focusableIn(root)[0];
      if (first) first.focus();
      else {
        if (!root.hasAttribute('tabindex')) root.setAttribute('tabindex', '-1');
        root.focus();
      }
    }

    const trap: Trap = { root, close };
    traps.push(trap);
    return () => {
      traps.splice(traps.indexOf(trap), 1);
      // Back to the control that opened it, when that is still on the page and focus was in here
      // (or nowhere) when it closed.
      const now = document.activeElement;
      const lost = !now || now === document.body || root.contains(now) || !now.isConnected;
      if (before && before.isConnected && before !== document.body && lost) before.focus();
    };
  }, [open, ref]);
}
