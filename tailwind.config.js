// Utility classes of the one style sheet (frontend/ui/styles/app.css).
//
// Every class starts with `qz-` and every utility is written under the mount
// element `#qavoly_app`, so the sheet applies only inside the application and
// wins over any rule that does not name the id. Colours are custom properties
// (see the palette in app.css), so the colour mode and the accent are two
// classes on the grid root and everything follows at once.
import plugin from 'tailwindcss/plugin';

const v = (name) => `var(--qz-${name})`;

/** System stack for everything that is not a token name or a code. */
const systemStack = [
  'system-ui',
  '-apple-system',
  'BlinkMacSystemFont',
  '"Segoe UI"',
  'Roboto',
  '"Helvetica Neue"',
  'Arial',
  '"Noto Sans"',
  'sans-serif',
  '"Apple Color Emoji"',
  '"Segoe UI Emoji"',
  '"Segoe UI Symbol"',
  '"Noto Color Emoji"',
];

const monoStack = [
  'ui-monospace',
  'SFMono-Regular',
  'Menlo',
  'Monaco',
  'Consolas',
  '"Liberation Mono"',
  '"Courier New"',
  'monospace',
];

/** @type {import('tailwindcss').Config} */
export default {
  prefix: 'qz-',
  experimental: { optimizeUniversalDefaults: true },
  important: '#qavoly_app',
  content: {
    relative: true,
    files: [
      './frontend/**/*.{svelte,ts,js,html}',
      // Language texts carry markup with classes (`qz-pill qz-pill-info`, `qz-mb-[1rem]`).
      './frontend/static/locales/**/*.json',
      '!./frontend/**/*.test.ts',
    ],
  },
  // Classes that widgets build from their inputs at run time (`qz-h-` + size,
  // `qz-w-` + size, `qz-min-w-` + minW) never appear whole in a source file.
  safelist: [
    { pattern: /^qz-h-(6|8|10|12|16|auto|full)$/ },
    { pattern: /^qz-w-(sm|md|lg|xl|2xl|4xl|auto|full)$/ },
    { pattern: /^qz-min-w-(0|8|10|12|16|20|24|32|40|48|64|full|min|max|fit)$/ },
  ],
  corePlugins: {
    // Font families are written by hand in app.css: they stay usable outside the mount element.
    fontFamily: false,
    container: false,
  },
  theme: {
    colors: {
      transparent: 'transparent',
      current: 'currentColor',
      inherit: 'inherit',
      white: v('white'),
      gray: {
        100: v('gray-100'),
        200: v('gray-200'),
        300: v('gray-300'),
        400: v('gray-400'),
        500: v('gray-500'),
        // The one gray that is a fixed colour, not a palette property.
        600: 'rgb(75 85 99)',
        700: v('gray-700'),
        900: v('gray-900'),
      },
      always: {
        dark: v('color-always-dark'),
        'soft-dark': v('color-always-soft-dark'),
        light: v('color-always-light'),
        red: v('color-always-red'),
        white: v('color-always-white'),
      },
      matrix: v('matrix'),
      accent: {
        DEFAULT: v('accent-color'),
        secondary: v('accent-secondary-color'),
      },
      green: { 500: 'rgb(34 197 94)' },
      red: { 500: 'rgb(239 68 68)', 700: 'rgb(185 28 28)' },
      yellow: { 600: 'rgb(202 138 4)' },
      orange: { 400: 'rgb(251 146 60)' },
      purple: { 200: 'rgb(233 213 255)' },
    },
    extend: {
      backgroundColor: {
        drawer: v('color-bg-drawer'),
        ok: v('bg-ok'),
        info: v('bg-info'),
        warning: v('bg-warning'),
        danger: v('bg-danger'),
        'toggle-checked-selected': v('bg-toggle-checked-selected'),
        'toggle-unchecked-unselected': v('bg-toggle-unchecked-unselected'),
      },
      borderColor: {
        DEFAULT: 'currentColor',
        drawer: v('color-border-drawer'),
        token: v('token-border-color'),
        'toggle-checked-selected': v('border-toggle-checked-selected'),
        'toggle-unchecked-unselected': v('border-toggle-unchecked-unselected'),
      },
      textColor: {
        ok: v('text-ok'),
        info: v('text-info'),
        warning: v('text-warning'),
        danger: v('text-danger'),
        error: v('text-error'),
      },
      outlineColor: {
        DEFAULT: v('outline-color'),
        error: v('outline-error'),
      },
      width: {
        xs: '20rem',
        sm: '24rem',
        md: '28rem',
        lg: '32rem',
        xl: '36rem',
        '2xl': '42rem',
        '3xl': '48rem',
        '4xl': '56rem',
      },
      maxWidth: {
        84: '21rem',
      },
      boxShadow: {
        DEFAULT: '0 1px 3px 0 rgb(0 0 0 / 0.1), 0 1px 2px -1px rgb(0 0 0 / 0.1)',
        md: '0 4px 6px -1px rgb(0 0 0 / 0.1), 0 2px 4px -2px rgb(0 0 0 / 0.1)',
        lg: '0 10px 15px -3px rgb(0 0 0 / 0.1), 0 4px 6px -4px rgb(0 0 0 / 0.1)',
      },
    },
    // Read by the base reset (preflight) for the document and code elements.
    fontFamily: {
      sans: systemStack,
      mono: monoStack,
    },
  },
  plugins: [
    plugin(({ addVariant }) => {
      addVariant('low-width', '@media (max-width: 330px)');
      addVariant('max-w-380', '@media (max-width: 380px)');
      addVariant('w-250px', '@media (min-width: 250px)');
    }),
  ],
};

export { systemStack, monoStack };
