// Accounts as the transfer QR codes of the export pages: ten accounts a code, in the order
// given. A group whose URI would not fit one code is spread over more codes, and an account
// that cannot travel (it alone does not fit, or its entry does not encode) is reported with
// its reason instead of holding up every code.
import { toOtpParameters, transferUriOf, type TransferAccount } from './transferCodec';
import type { OtpParameters } from './payload';
import { fitsOneQrCode, renderQrSvg } from './transferQrCode';

export const ACCOUNTS_PER_CODE = 10;

/** The reason given for an account whose URI alone is too long for a QR code. */
export const TOO_LONG_FOR_A_CODE = 'Too long for a QR code';

export interface TransferCode {
  uri: string;
  svg: string;
  /** Positions in the given list of the accounts this code holds. */
  accounts: number[];
}

export interface RefusedAccount {
  /** Position in the given list. */
  index: number;
  /** The failure's text: an encoder message or `TOO_LONG_FOR_A_CODE`; never a name or a secret. */
  reason: string;
}

export interface TransferCodes {
  codes: TransferCode[];
  refused: RefusedAccount[];
}

interface Encoded {
  index: number;
  parameters: OtpParameters;
}

function uriOf(group: readonly Encoded[]): string {
  return transferUriOf(group.map((e) => e.parameters));
}

/**
 * The group as URIs that each fit a code. The whole group when it fits; otherwise accounts are
 * taken in order while they fit, a code is closed when the next one would not, and an account
 * that fits no code even alone is refused.
 */
function splitToFit(group: readonly Encoded[], out: TransferCodes, uris: { uri: string; accounts: number[] }[]): void {
  const whole = uriOf(group);
  if (fitsOneQrCode(whole)) {
    uris.push({ uri: whole, accounts: group.map((e) => e.index) });
    return;
  }
  let run: Encoded[] = [];
  let runUri = '';
  for (const account of group) {
    const grown = uriOf([...run, account]);
    if (fitsOneQrCode(grown)) {
      run.push(account);
      runUri = grown;
      continue;
    }
    const alone = run.length === 0 ? grown : uriOf([account]);
    if (!fitsOneQrCode(alone)) {
      out.refused.push({ index: account.index, reason: TOO_LONG_FOR_A_CODE });
      continue;
    }
    uris.push({ uri: runUri, accounts: run.map((e) => e.index) });
    run = [account];
    runUri = alone;
  }
  if (run.length > 0) uris.push({ uri: runUri, accounts: run.map((e) => e.index) });
}

/** Every account that can travel, `perCode` a code at most, each code with its URI and SVG. */
export function buildTransferCodes(entries: readonly TransferAccount[], perCode = ACCOUNTS_PER_CODE): TransferCodes {
  const out: TransferCodes = { codes: [], refused: [] };
  const encoded: Encoded[] = [];
  entries.forEach((entry, index) => {
    try {
      encoded.push({ index, parameters: toOtpParameters(entry) });
    } catch (error) {
      out.refused.push({ index, reason: error instanceof Error ? error.message : String(error) });
    }
  });

  const uris: { uri: string; accounts: number[] }[] = [];
  const size = Math.max(1, Math.floor(perCode));
  for (let start = 0; start < encoded.length; start += size) {
    splitToFit(encoded.slice(start, start + size), out, uris);
  }
  out.codes = uris.map(({ uri, accounts }) => ({ uri, svg: renderQrSvg(uri), accounts }));
  out.refused.sort((a, b) => a.index - b.index);
  return out;
}
