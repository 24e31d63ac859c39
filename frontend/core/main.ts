// Front-end entry: the application root mounts here once it exists.
import { appConfig } from './appConfig';

document.title = `Qavo ${appConfig.version}`;
