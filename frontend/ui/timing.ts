// Small timing and number helpers of the views.

/**
 * A function that runs `fn` with the arguments of its latest call once `ms` of
 * quiet have passed; each call cancels the pending run and returns the new timer.
 */
export function debounce<A extends unknown[]>(
  fn: (...args: A) => void,
  ms: number,
): (...args: A) => ReturnType<typeof setTimeout> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  return (...args: A) => {
    if (timer !== undefined) clearTimeout(timer);
    timer = setTimeout(() => {
      timer = undefined;
      fn(...args);
    }, ms);
    return timer;
  };
}

/** `value` rounded to `decimals` places, halves toward positive infinity (1.005 -> 1.01). */
export function roundTo(value: number, decimals = 0): number {
  if (!Number.isFinite(value)) return value;
  const text = String(value);
  // Shifting through the decimal text avoids binary artefacts (1.005 * 100 is 100.49999...).
  if (!/e/i.test(text)) {
    const shifted = Math.round(Number(`${text}e${decimals}`));
    if (!/e/i.test(String(shifted))) return Number(`${shifted}e${-decimals}`);
  }
  const factor = 10 ** decimals;
  return Math.round(value * factor) / factor;
}
