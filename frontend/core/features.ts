// Named feature options with their defaults. A value is either a constant or a
// provider, a function called each time the option is read.

export type FeatureArgs = Record<string, unknown>;
export type FeatureProvider = (args?: FeatureArgs) => unknown;
export type FeatureValue = unknown;
export type FeatureMap = Record<string, FeatureValue>;

export interface Features {
  /** Replaces the whole map. */
  setAll(map: FeatureMap): void;
  set(name: string, value: FeatureValue): void;
  has(name: string): boolean;
  /** The option's value (a provider is called without arguments), or `fallback` when absent. */
  get<T = unknown>(name: string, fallback?: T): T;
  /** Present and truthy; a provider is called with `args`. */
  isTruthy(name: string, args?: FeatureArgs): boolean;
  /** Present and falsy; an absent option is neither truthy nor falsy. */
  isFalsy(name: string, args?: FeatureArgs): boolean;
}

function createFeatures(): Features {
  // A Map, so that option names like "constructor" or "__proto__" are plain keys.
  let options = new Map<string, FeatureValue>();

  const resolve = (value: FeatureValue, args?: FeatureArgs): unknown =>
    typeof value === 'function' ? (value as FeatureProvider)(args) : value;

  return {
    setAll(map) {
      options = new Map(Object.entries(map));
    },
    set(name, value) {
      options.set(name, value);
    },
    has(name) {
      return options.has(name);
    },
    get<T>(name: string, fallback?: T): T {
      if (!options.has(name)) return fallback as T;
      return resolve(options.get(name)) as T;
    },
    isTruthy(name, args = {}) {
      return options.has(name) && Boolean(resolve(options.get(name), args));
    },
    isFalsy(name, args = {}) {
      return options.has(name) && !resolve(options.get(name), args);
    },
  };
}

/** The one feature registry of the page. */
export const features: Features = createFeatures();

/** The options every build starts with. */
export const FEATURE_DEFAULTS: Readonly<FeatureMap> = Object.freeze({
  'ui.withShadow': true,
  'ui.fadeInDuration': 400,
  'ui.icons.withFillCurrent': true,
  'ui.icons.withStrokeCurrent': false,
  syncMode: 'sse',
});

/** Installs the defaults (replacing whatever was set) and returns the registry. */
export function installFeatureDefaults(): Features {
  features.setAll(FEATURE_DEFAULTS);
  return features;
}
