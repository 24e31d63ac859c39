// The device name sent with every registration and push: a platform prefix taken from
// the user agent, then a pronounceable random word. The name is no secret, so the
// ordinary pseudo-random generator serves.

const CONSONANTS = 'bcdfghjklmnpqrstvwxyz';
const VOWELS = 'aeiou';
const MIN_WORD_LENGTH = 8;
const MAX_WORD_LENGTH = 12;

/** A source of numbers uniform in [0, 1), `Math.random` by default. */
export type RandomSource = () => number;

function pick(set: string, random: RandomSource): string {
  return set[Math.min(set.length - 1, Math.floor(random() * set.length))];
}

/** 8 to 12 letters, consonant first, alternating with vowels. */
export function randomWord(random: RandomSource = Math.random): string {
  const span = MAX_WORD_LENGTH - MIN_WORD_LENGTH + 1;
  const length = MIN_WORD_LENGTH + Math.min(span - 1, Math.floor(random() * span));
  let word = '';
  for (let i = 0; i < length; i++) word += pick(i % 2 === 0 ? CONSONANTS : VOWELS, random);
  return word;
}

/** The platform prefix for a user agent; mobile names are tested first. */
export function platformPrefix(userAgent: string): string {
  const agent = userAgent.toLowerCase();
  if (agent.includes('android')) return 'android';
  if (agent.includes('iphone')) return 'iphone';
  if (agent.includes('ipad')) return 'ipad';
  if (agent.includes('windows')) return 'windows-pc';
  if (agent.includes('macintosh') || agent.includes('mac os x')) return 'mac';
  return '';
}

function currentUserAgent(): string {
  return typeof navigator !== 'undefined' && typeof navigator.userAgent === 'string' ? navigator.userAgent : '';
}

/** A new device name: "<prefix>-<word>", or the bare word when the user agent names no platform. */
export function makeClientName(
  userAgent: string = currentUserAgent(),
  random: RandomSource = Math.random,
): string {
  const prefix = platformPrefix(userAgent);
  const word = randomWord(random);
  return prefix ? `${prefix}-${word}` : word;
}
