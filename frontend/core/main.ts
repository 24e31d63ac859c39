// Front-end entry: the style sheet, then the start-up.
import '../ui/styles/app.css';
import { boot } from './boot';
import { markBoot } from './bootTiming';

markBoot('script');
if (typeof document !== 'undefined' && document.fonts) {
  document.fonts.addEventListener('loadingdone', () => markBoot('fonts'));
}

boot().catch((error: unknown) => console.error('Qavo could not start', error instanceof Error ? error.name : typeof error));
