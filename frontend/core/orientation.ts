// The screen's orientation type ("portrait-primary", "landscape-primary", ...).
import { readable, type Readable } from 'svelte/store';

interface OrientationSource {
  read(): string;
  listen(onChange: () => void): () => void;
}

// Engines without the Screen Orientation interface still answer the orientation media
// query, which tells portrait from landscape (not primary from secondary).
function orientationSource(): OrientationSource {
  const screenOrientation = (globalThis as { screen?: { orientation?: ScreenOrientation } }).screen?.orientation;
  if (screenOrientation && typeof screenOrientation.type === 'string') {
    return {
      read: () => screenOrientation.type,
      listen(onChange) {
        screenOrientation.addEventListener('change', onChange);
        return () => screenOrientation.removeEventListener('change', onChange);
      },
    };
  }
  const query = typeof globalThis.matchMedia === 'function' ? globalThis.matchMedia('(orientation: portrait)') : undefined;
  return {
    read: () => (query?.matches ? 'portrait-primary' : 'landscape-primary'),
    listen(onChange) {
      query?.addEventListener?.('change', onChange);
      return () => query?.removeEventListener?.('change', onChange);
    },
  };
}

let instance: Readable<string> | undefined;

/** The single orientation store: the current type, following the screen's changes. */
export function getOrientation(): Readable<string> {
  if (!instance) {
    const source = orientationSource();
    instance = readable(source.read(), (set) => {
      set(source.read());
      return source.listen(() => set(source.read()));
    });
  }
  return instance;
}
