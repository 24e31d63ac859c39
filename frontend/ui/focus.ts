// Keyboard focus helpers: what can take the focus inside a container, and
// which element a view focuses first.

const FOCUSABLE = [
  'button:not([disabled])',
  'a[href]',
  'area[href]',
  'input:not([disabled])',
  'select:not([disabled])',
  'textarea:not([disabled])',
  'iframe',
  'object',
  '[tabindex]',
  '[contenteditable]:not([contenteditable="false"])',
].join(',');

/**
 * The descendants that can take the keyboard focus, in document order.
 * Visibility is not tested: an invisible control keeps its place and its focus.
 * Our Button is never disabled for the platform, so a "disabled" Button counts.
 */
export function focusableElements(container: ParentNode | null | undefined): HTMLElement[] {
  if (!container) return [];
  return Array.from(container.querySelectorAll<HTMLElement>(FOCUSABLE)).filter(
    (element) => element.getAttribute('tabindex') !== '-1',
  );
}

export function firstAndLastFocusable(container: ParentNode | null | undefined): {
  first: HTMLElement | undefined;
  last: HTMLElement | undefined;
} {
  const elements = focusableElements(container);
  return { first: elements[0], last: elements[elements.length - 1] };
}

/** The first focusable element marked `data-focusdefault="true"`, else the first focusable one. */
export function defaultFocusElement(container: ParentNode | null | undefined): HTMLElement | undefined {
  const elements = focusableElements(container);
  return elements.find((element) => element.dataset.focusdefault === 'true') ?? elements[0];
}

export function focusDefault(container: ParentNode | null | undefined): void {
  defaultFocusElement(container)?.focus();
}
