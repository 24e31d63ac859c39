// Props for a widget under test that behave like an owner's state: the widget
// sees the test's changes, and the test sees what the widget writes back
// through its two-way props.
export function ownerProps<T extends Record<string, unknown>>(initial: T): T {
  const state = $state(initial);
  const props = {} as T;
  for (const key of Object.keys(initial) as (keyof T)[]) {
    Object.defineProperty(props, key, {
      enumerable: true,
      get: () => state[key],
      set: (value) => {
        state[key] = value;
      },
    });
  }
  return props;
}
