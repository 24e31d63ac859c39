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

/**
 * Moves the focus to the container's first control that takes it (its default one
 * first), as Tab would reach it: in a group of radios the checked one. Answers whether
 * one took it; a control that is hidden does not.
 */
export function focusFirstControl(container: ParentNode | null | undefined): boolean {
  const all = focusableElements(container);
  const radio = (element: HTMLElement): element is HTMLInputElement => element instanceof HTMLInputElement && element.type === 'radio';
  const checkedGroups = new Set(all.filter(radio).filter((input) => input.checked && input.name).map((input) => input.name));
  const elements = all.filter((element) => !radio(element) || element.checked || !checkedGroups.has(element.name));
  const defaults = elements.filter((element) => element.dataset.focusdefault === 'true');
  return [...defaults, ...elements].some((element) => {
    element.focus();
    return element.ownerDocument.activeElement === element;
  });
}
