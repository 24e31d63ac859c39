import { version } from '../../package.json';
export const appConfig = { version };
