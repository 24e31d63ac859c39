// Accounts as the transfer QR codes of the export pages: ten accounts a code, in the order
// given. A group whose URI would not fit one code is spread over more codes, and an account
// that cannot travel (it alone does not fit, or its entry does not encode) is reported with
// its reason instead of holding up every code.
import { buildTransferUri, toOtpParameters, transferPayloadOf, type TransferAccount } from './transferCodec';
import { writePayload, type OtpParameters } from './payload';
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
  return buildTransferUri(writePayload(transferPayloadOf(group.map((e) => e.parameters))));
}

/** The group as URIs that each fit a code: the longest fitting run first, then the rest. */
function splitToFit(group: readonly Encoded[], out: TransferCodes, uris: { uri: string; accounts: number[] }[]): void {
  let start = 0;
  while (start < group.length) {
    let end = group.length;
    let uri = uriOf(group.slice(start, end));
    while (!fitsOneQrCode(uri) && end - start > 1) {
      end--;
      uri = uriOf(group.slice(start, end));
    }
    if (fitsOneQrCode(uri)) {
      uris.push({ uri, accounts: group.slice(start, end).map((e) => e.index) });
    } else {
      out.refused.push({ index: group[start].index, reason: TOO_LONG_FOR_A_CODE });
    }
    start = end;
  }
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
