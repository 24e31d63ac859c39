// Front-end entry: the style sheet, then the start-up.
import '../../ui/styles/app.css';
import { boot } from './boot';
import { markBoot } from './bootTiming';
import { errorKind, log } from '../log';

markBoot('script');
if (typeof document !== 'undefined' && document.fonts) {
  document.fonts.addEventListener('loadingdone', () => markBoot('fonts'));
}

boot().catch((error: unknown) => log.error('Qavo could not start', errorKind(error)));
