// Modal dialogs: while one is open, everything outside the topmost is inert
// (no pointer, no focus, hidden from assistive technology), focus moves into
// it, Tab and Shift+Tab go round inside it, and Escape does what its close
// control does. When it closes, focus returns to what had it before.
// A question a dialog asks inside itself (an element with aria-modal="true"
// within it) holds Tab while it is shown, and answers Escape itself when it
// stops the key there: Escape is handled here only once it has bubbled up.
import { useEffect, useRef } from "react";

const FOCUSABLE =
  'a[href], button:not([disabled]), input:not([disabled]):not([type="hidden"]), select:not([disabled]), ' +
  'textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';
const FIELDS = 'input:not([disabled]):not([type="hidden"]), select:not([disabled]), textarea:not([disabled])';

// The open dialogs, oldest first: { root, onEscape }.
const stack = [];
// The elements this module made inert, so that only those are released.
let madeInert = [];

export function modalOpen() {
  return stack.length > 0;
}

// What Tab can reach inside `root`: enabled controls that are shown.
function focusables(root) {
  return [...root.querySelectorAll(FOCUSABLE)].filter(
    (element) =>
      !element.closest("[inert]") && (typeof element.checkVisibility !== "function" || element.checkVisibility()),
  );
}

// Focus goes to the field marked data-autofocus, else the first field, else
// the first control, else the dialog itself.
function focusInto(root) {
  const reachable = focusables(root);
  const target =
    root.querySelector("[data-autofocus]") ?? reachable.find((element) => element.matches(FIELDS)) ?? reachable[0] ?? root;
  if (target === root && !root.hasAttribute("tabindex")) root.setAttribute("tabindex", "-1");
  target.focus();
}

// Makes every element beside the topmost dialog's path to the body inert.
function applyInert() {
  for (const element of madeInert) element.removeAttribute("inert");
  madeInert = [];
  const top = stack.at(-1);
  if (!top) return;
  for (let node = top.root; node && node !== document.body && node.parentElement; node = node.parentElement) {
    for (const sibling of node.parentElement.children) {
      if (sibling === node || sibling.hasAttribute("inert") || sibling.tagName === "SCRIPT") continue;
      sibling.setAttribute("inert", "");
      madeInert.push(sibling);
    }
  }
}

// The innermost modal element of the topmost dialog: a question it asks, or
// the dialog itself.
function trapRoot(root) {
  return [...root.querySelectorAll('[aria-modal="true"]')].at(-1) ?? root;
}

function onKeyDown(event) {
  const top = stack.at(-1);
  if (!top || event.defaultPrevented) return;
  if (event.key === "Escape") {
    event.preventDefault();
    if (top.onEscape.current) top.onEscape.current();
    else top.root.querySelector("[data-dialog-close]")?.click();
    return;
  }
  if (event.key !== "Tab") return;
  const trap = trapRoot(top.root);
  const inside = focusables(trap);
  if (inside.length === 0) {
    event.preventDefault();
    return;
  }
  const first = inside[0];
  const last = inside.at(-1);
  const active = document.activeElement;
  if (!trap.contains(active)) {
    event.preventDefault();
    (event.shiftKey ? last : first).focus();
  } else if (event.shiftKey && active === first) {
    event.preventDefault();
    last.focus();
  } else if (!event.shiftKey && active === last) {
    event.preventDefault();
    first.focus();
  }
}

// Makes the element `ref` points at (the dialog's overlay, holding the panel
// with role "dialog") modal for as long as the calling component is mounted.
// Escape runs `onEscape` when given, else clicks the control inside marked
// data-dialog-close, so that Escape always does what that control does.
export function useModalDialog(ref, onEscape) {
  const escape = useRef(onEscape);
  escape.current = onEscape;
  useEffect(() => {
    const root = ref.current;
    if (!root) return undefined;
    const opener = document.activeElement;
    const entry = { root, onEscape: escape };
    stack.push(entry);
    if (stack.length === 1) document.addEventListener("keydown", onKeyDown);
    applyInert();
    if (!root.contains(document.activeElement)) focusInto(root);
    return () => {
      const at = stack.indexOf(entry);
      if (at >= 0) stack.splice(at, 1);
      if (stack.length === 0) document.removeEventListener("keydown", onKeyDown);
      applyInert();
      // Back to the opener when it is still there; else into the dialog now on top.
      if (opener && opener !== document.body && opener.isConnected && !opener.closest("[inert]")) opener.focus();
      else if (stack.length > 0) focusInto(stack.at(-1).root);
    };
  }, [ref]);
}
