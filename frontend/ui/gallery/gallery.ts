// The widget gallery: every widget of the kit on one page, for the browser test
// (and for a look by eye). The colour mode, accent and route path come from
// `window.__qavoGallery` when a test sets it before the page loads.
import { mount } from 'svelte';
import '../styles/app.css';
import { installFeatureDefaults } from '../../core/features';
import { loadLanguage } from '../../core/i18n';
import Gallery from './Gallery.svelte';

declare global {
  interface Window {
    __qavoGallery?: { mode?: string; accent?: string; path?: string };
    __qavoGalleryReady?: boolean;
  }
}

installFeatureDefaults();
await loadLanguage('en');
const options = window.__qavoGallery ?? {};
mount(Gallery, {
  target: document.getElementById('qavoly_app')!,
  props: {
    mode: options.mode ?? 'qz-light',
    accent: options.accent ?? 'qz-accent-purple',
    path: options.path ?? '/gallery',
  },
});
window.__qavoGalleryReady = true;
