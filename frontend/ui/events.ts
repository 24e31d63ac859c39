// Key handlers that must stop an event before any ancestor sees it are bound
// on the element itself: Svelte delegates `onkeydown` to the mount root, where
// stopping propagation comes too late for listeners in between.

type KeyHandler = (event: KeyboardEvent) => void;

export function keydownHere(node: HTMLElement, handler: KeyHandler) {
  let current = handler;
  const listener = (event: KeyboardEvent) => current(event);
  node.addEventListener('keydown', listener);
  return {
    update(next: KeyHandler) {
      current = next;
    },
    destroy() {
      node.removeEventListener('keydown', listener);
    },
  };
}
