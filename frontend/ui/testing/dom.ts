// Component-test helpers for jsdom: mounting a widget inside the application's
// mount element, the native dialog methods jsdom lacks, and the English texts.
import { flushSync, mount, unmount, type Component } from 'svelte';
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { vi } from 'vitest';
import { loadLanguage } from '../../core/i18n';
import { focusableElements } from '../focus';

export interface Mounted {
  target: HTMLElement;
  destroy(): void;
}

const mounted: Mounted[] = [];

// jsdom has no Web Animations; view transitions only need an animation that finishes.
if (typeof Element !== 'undefined' && typeof Element.prototype.animate !== 'function') {
  Element.prototype.animate = function animate() {
    const animation = {
      onfinish: null as null | (() => void),
      oncancel: null,
      currentTime: 0,
      playState: 'running',
      finished: Promise.resolve(),
      cancel() {},
      finish() {},
      play() {},
      pause() {},
      reverse() {},
      addEventListener() {},
      removeEventListener() {},
    };
    setTimeout(() => animation.onfinish?.(), 0);
    return animation as unknown as Animation;
  };
}

// eslint-disable-next-line @typescript-eslint/no-explicit-any
export function mountWidget<P extends Record<string, any>>(widget: Component<P>, props: P): Mounted {
  const target = document.createElement('div');
  target.id = 'qavoly_app';
  document.body.appendChild(target);
  const app = mount(widget, { target, props });
  flushSync();
  const handle = {
    target,
    destroy() {
      unmount(app);
      target.remove();
    },
  };
  mounted.push(handle);
  return handle;
}

export function unmountAll(): void {
  while (mounted.length) mounted.pop()!.destroy();
}

/** Lets pending microtasks and the close events of dialogs run. */
export async function settle(): Promise<void> {
  for (let i = 0; i < 3; i++) {
    await new Promise((done) => setTimeout(done, 0));
    flushSync();
  }
}

/**
 * The modal dialog methods, as the platform behaves for our purposes: showModal
 * focuses the first autofocus (else focusable) element; close hides at once and
 * reports "close" in a later task, as browsers do.
 */
export function installDialogMethods(): void {
  const proto = HTMLDialogElement.prototype as HTMLDialogElement & { __qavoTest?: boolean };
  if (proto.__qavoTest || typeof proto.showModal === 'function') return;
  Object.defineProperty(proto, '__qavoTest', { value: true });
  proto.showModal = function showModal(this: HTMLDialogElement) {
    if (this.hasAttribute('open')) throw new DOMException('already open', 'InvalidStateError');
    this.setAttribute('open', '');
    const first = this.querySelector<HTMLElement>('[autofocus]') ?? focusableElements(this)[0];
    first?.focus();
  };
  proto.close = function close(this: HTMLDialogElement) {
    if (!this.hasAttribute('open')) return;
    this.removeAttribute('open');
    setTimeout(() => this.dispatchEvent(new Event('close')), 0);
  };
  if (!Object.getOwnPropertyDescriptor(proto, 'open')) {
    Object.defineProperty(proto, 'open', {
      get(this: HTMLDialogElement) {
        return this.hasAttribute('open');
      },
    });
  }
}

const englishFile = resolve(__dirname, '../../static/locales/en/main.json');

/** Installs the English texts, read from the repository's language file. */
export async function loadEnglish(): Promise<void> {
  const text = readFileSync(englishFile, 'utf8');
  vi.stubGlobal('fetch', async () => new Response(text, { status: 200, headers: { 'Content-Type': 'application/json' } }));
  try {
    await loadLanguage('en');
  } finally {
    vi.unstubAllGlobals();
  }
}

export function key(target: Element, keyName: string, init: KeyboardEventInit = {}): KeyboardEvent {
  const event = new KeyboardEvent('keydown', { key: keyName, bubbles: true, cancelable: true, ...init });
  target.dispatchEvent(event);
  flushSync();
  return event;
}
