// Key helpers shared by the widgets and the pages.

type KeyLike = Pick<KeyboardEvent, 'key'> | null | undefined;

/** Enter in any of its names ("Enter", "NumpadEnter"). */
export function isEnterKey(event: KeyLike): boolean {
  return String(event?.key ?? '').toLowerCase().includes('enter');
}

/** The keys that press a control: Space or Enter. */
export function isActivationKey(event: KeyLike): boolean {
  return event?.key === ' ' || isEnterKey(event);
}

export function isEscapeKey(event: KeyLike): boolean {
  return event?.key === 'Escape' || event?.key === 'Esc';
}
