// The update store: what the host's updater last said about a newer release, the
// check at start and every 30 minutes, and the download and install with its progress,
// followed by the restart. Only the desktop host has an updater; on any other platform
// nothing here reaches the host and no update is ever offered.
import { get, writable, type Readable } from 'svelte/store';
import type { AppConfig } from '../core/appConfig';
import {
  process as hostProcess,
  updater as hostUpdater,
  type DownloadEvent,
  type UpdateMetadata,
} from '../core/host';
import type { AppInfo } from '../core/registry';
import { errorKind, log } from '../core/log';

/** The time from the end of one check to the next automatic one. */
export const UPDATE_CHECK_PERIOD_MS = 1_800_000;

/**
 * The most of a version and of the release notes that the page shows. Both come from the
 * update service; a manifest may carry megabytes in them, which would fill the header's
 * title, the confirmation and the settings card. The host's `rawJson` keeps them whole.
 */
export const MAX_SHOWN_VERSION = 64;
export const MAX_SHOWN_NOTES = 10_000;

/** `text` cut to `max` characters (never inside a surrogate pair), with "…" when it was cut. */
export function shownText(text: string, max: number): string {
  if (text.length <= max) return text;
  let end = max;
  const last = text.charCodeAt(end - 1);
  if (last >= 0xd800 && last <= 0xdbff) end -= 1;
  return text.slice(0, end) + '…';
}

/** An offered update: the host's answer to the check. */
export interface UpdateHandle extends UpdateMetadata {
  available: true;
}

/** What the store holds before the first check has answered. */
export interface NoUpdateKnown {
  available: false;
  version: null;
  date: null;
}

export interface UpdateStateValue {
  /** The last successful check's answer: null when the host offered nothing. */
  update: UpdateHandle | NoUpdateKnown | null;
  /** Empty when idle; the translation key of the installation's step; "error" after a failure. */
  operation: string;
  /** The last installation failure's text (the host's own), empty otherwise. */
  error: string;
  /** Percentage of the package received, 0 to 100. */
  downloadProgress: number;
}

export interface UpdateState extends Readable<UpdateStateValue> {
  /** Asks the host for a newer release and stores the answer; never fails. */
  checkForUpdate(): Promise<void>;
  /** Cancels the pending automatic check and arms the next one a period from now. */
  scheduleUpdateCheck(): void;
  /** Takes one message of the download's event channel. */
  progressListener(event: DownloadEvent): void;
  /** Downloads and installs the offered update, then asks for the restart. Never fails. */
  downloadAndInstallUpdate(): Promise<void>;
}

/** The host commands the store uses (the real wrappers unless a test gives others). */
export interface UpdateHost {
  check(): Promise<UpdateMetadata | null>;
  downloadAndInstall(rid: number, onEvent: (event: DownloadEvent) => void): Promise<unknown>;
  restart(): Promise<unknown>;
}

const realHost: UpdateHost = {
  check: () => hostUpdater.check(),
  downloadAndInstall: (rid, onEvent) => hostUpdater.downloadAndInstall(rid, onEvent),
  restart: () => hostProcess.restart(),
};

export const initialUpdateState: UpdateStateValue = Object.freeze({
  update: Object.freeze({ available: false, version: null, date: null }) as NoUpdateKnown,
  operation: '',
  error: '',
  downloadProgress: 0,
});

/**
 * The share of the package received, in percent, always within 0..100. With no total
 * announced (or a zero one) there is nothing to divide by: 0 until the download has
 * finished, then 100.
 */
export function downloadPercentage(received: number, total: number | null | undefined, finished = false): number {
  if (typeof total !== 'number' || !Number.isFinite(total) || total <= 0) return finished ? 100 : 0;
  const share = (received / total) * 100;
  if (!Number.isFinite(share) || share <= 0) return 0;
  return Math.min(share, 100);
}

/** The step key of one channel message. */
function stepOf(event: DownloadEvent | null | undefined): string {
  switch (event?.event) {
    case 'Started':
      return 'updates.downloadStarted';
    case 'Progress':
      return 'updates.downloadInProgress';
    case 'Finished':
      return 'updates.downloadComplete';
    default:
      return 'updates.starting';
  }
}

function byteCount(value: unknown): number {
  return typeof value === 'number' && Number.isFinite(value) && value > 0 ? value : 0;
}

function failureText(reason: unknown): string {
  if (reason instanceof Error) return reason.message;
  return typeof reason === 'string' ? reason : String(reason);
}

/** The handle with what is shown of its version and notes capped. */
function shownHandle(answer: UpdateMetadata): UpdateHandle {
  const handle: UpdateHandle = { ...answer, available: true };
  if (typeof handle.version === 'string') handle.version = shownText(handle.version, MAX_SHOWN_VERSION);
  if (typeof handle.body === 'string') handle.body = shownText(handle.body, MAX_SHOWN_NOTES);
  return handle;
}

/** A new update store; the page uses the one of `getUpdateState`. */
export function createUpdateState(appConfig: Pick<AppConfig, 'platform'>, host: UpdateHost = realHost): UpdateState {
  const store = writable<UpdateStateValue>(initialUpdateState);
  const isDesktop = () => appConfig.platform === 'desktop';

  let pending: ReturnType<typeof setTimeout> | null = null;
  // The counters of the installation under way.
  let received = 0;
  let total = 0;
  let finished = false;

  function cancelPending(): boolean {
    if (pending === null) return false;
    clearTimeout(pending);
    pending = null;
    return true;
  }

  function scheduleUpdateCheck(): void {
    cancelPending();
    if (!isDesktop()) return;
    pending = setTimeout(async () => {
      pending = null;
      await checkForUpdate();
      scheduleUpdateCheck();
    }, UPDATE_CHECK_PERIOD_MS);
  }

  async function checkForUpdate(): Promise<void> {
    if (!isDesktop()) return;
    // A check in between takes the pending one's place and restarts the period from its
    // own end, whether it found something or failed (a failure must not end the checks).
    const rearm = cancelPending();
    try {
      const answer = await host.check();
      const update: UpdateHandle | null = answer ? shownHandle(answer) : null;
      store.set({ update, operation: '', error: '', downloadProgress: 0 });
    } catch (reason) {
      log.error('Update check failed:', errorKind(reason));
    } finally {
      if (rearm) scheduleUpdateCheck();
    }
  }

  function progressListener(event: DownloadEvent): void {
    if (event?.event === 'Started') total = byteCount(event.data?.contentLength);
    else if (event?.event === 'Progress') received += byteCount(event.data?.chunkLength);
    else if (event?.event === 'Finished') finished = true;
    const operation = stepOf(event);
    store.update((state) => ({
      update: state.update,
      operation,
      error: '',
      downloadProgress: downloadPercentage(received, total, finished),
    }));
  }

  async function downloadAndInstallUpdate(): Promise<void> {
    received = 0;
    total = 0;
    finished = false;
    const { update } = get(store);
    if (!update || update.available !== true || !isDesktop()) return;
    try {
      await host.downloadAndInstall(update.rid, progressListener);
      // Only where installing leaves the program running: it has to be restarted.
      store.update((state) => ({
        update: state.update,
        operation: 'updates.installedRestart',
        error: '',
        downloadProgress: downloadPercentage(received, total, finished),
      }));
      await host.restart();
    } catch (reason) {
      const error = failureText(reason);
      log.error('Update failed:', errorKind(reason));
      store.update((state) => ({ update: state.update, operation: 'error', error, downloadProgress: 100 }));
    }
  }

  return {
    subscribe: store.subscribe,
    checkForUpdate,
    scheduleUpdateCheck,
    progressListener,
    downloadAndInstallUpdate,
  };
}

let instance: UpdateState | null = null;

/** The page's one update store: the first call makes it, later calls return the same. */
export function getUpdateState(appConfig: AppConfig, _appInfo: AppInfo): UpdateState {
  instance ??= createUpdateState(appConfig);
  return instance;
}
