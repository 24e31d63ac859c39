// Front-end entry: the style sheet, then the start-up.
import '../ui/styles/app.css';
import { boot } from './boot';

boot().catch((error: unknown) => console.error('Qavo could not start', error instanceof Error ? error.name : typeof error));
