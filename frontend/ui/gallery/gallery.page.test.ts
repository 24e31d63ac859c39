// The style sheet in a real browser: computed colours of the gallery against
// the palette in each colour mode, the accent on choice options, the token
// border and scroll-bar track per mode, reduced motion, the web fonts, and the
// native dialog and focus behaviour. Screenshots land in build/test-artefacts/.
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import type { Page } from 'playwright-core';
import { repoRoot, startPageHarness, type PageHarness } from '../../testing/page';
import { uiAssetSource } from '../styles/uiAssetsPlugin';

const MODES = ['qz-light', 'qz-dark', 'qz-darker'] as const;
type Mode = (typeof MODES)[number];

let h: PageHarness;
beforeAll(async () => {
  h = await startPageHarness();
});
afterAll(async () => {
  await h?.close();
});


async function openGallery(
  mode: Mode,
  { path = '/gallery', reducedMotion = false }: { path?: string; reducedMotion?: boolean } = {},
): Promise<Page> {
  const init = `window.__qavoGallery = ${JSON.stringify({ mode, accent: 'qz-accent-purple', path })};`;
  const page = await h.freshPage({ reducedMotion: reducedMotion ? 'reduce' : 'no-preference' });
  page.on('pageerror', (error) => console.error(`[page error] ${error.message}`));
  page.on('console', (message) => {
    if (message.type() === 'warning' || message.type() === 'error') console.warn(`[page ${message.type()}] ${message.text()}`);
  });
  // The host serves the fonts at the root of its origin; so do we here (the server
  // answers the language files).
  await page.route('**/fonts/*', (route) => {
    const source = uiAssetSource(new URL(route.request().url()).pathname.slice(1));
    return source ? route.fulfill({ body: readFileSync(source), contentType: 'font/woff2' }) : route.abort();
  });
  await page.addInitScript(init);
  const query = new URLSearchParams({ module: 'frontend/ui/gallery/gallery.ts' });
  await page.goto(`${h.baseUrl}/__page?${query}`);
  await page.waitForFunction(() => window.__qavoGalleryReady === true);
  return page;
}

const rgb = (hex: string) => {
  const n = parseInt(hex.slice(1), 16);
  return `rgb(${(n >> 16) & 255}, ${(n >> 8) & 255}, ${n & 255})`;
};

/** Fonts loaded and every animation that ends has ended (the spinner and halo never do). */
async function settled(page: Page): Promise<void> {
  await page.evaluate(() => document.fonts.ready);
  await page.waitForFunction(() =>
    document
      .getAnimations()
      .filter((animation) => animation.effect?.getTiming().iterations !== Infinity)
      .every((animation) => animation.playState === 'finished'),
  );
}

function style(page: Page, selector: string, property: string, pseudo?: string): Promise<string> {
  return page.$eval(
    selector,
    (element, [name, pseudoElement]) => getComputedStyle(element, pseudoElement || null).getPropertyValue(name).trim(),
    [property, pseudo ?? ''] as const,
  );
}

// Palette values per mode that the gallery shows through its classes.
const PALETTE: Record<Mode, { white: string; gray200: string; gray900: string; gray700: string; drawer: string; token: string }> = {
  'qz-light': { white: '#FFFFFF', gray200: '#EDF2F7', gray900: '#1A202C', gray700: '#4A5568', drawer: '#EDF2F7', token: 'transparent' },
  'qz-dark': { white: '#2D3748', gray200: '#1A202C', gray900: '#F7FAFC', gray700: '#E2E8F0', drawer: '#4A5568', token: 'transparent' },
  'qz-darker': { white: '#18181B', gray200: '#111111', gray900: '#F7FAFC', gray700: '#E2E8F0', drawer: '#111111', token: '#2F2F31' },
};

// Every colour property the sheet reads, per mode (light, dark, darker), as the palette
// gives it: one value stands for all three modes, where no mode changes it.
const FULL_PALETTE: Record<string, string | [string, string, string]> = {
  white: ['#FFFFFF', '#2D3748', '#18181B'],
  'gray-100': ['#F3F4F6', '#1F2937', '#000000'],
  'gray-200': ['#EDF2F7', '#1A202C', '#111111'],
  'gray-300': ['#E2E8F0', '#4A5568', '#4A5568'],
  'gray-400': '#CBD5E0',
  'gray-500': '#A0AEC0',
  'gray-700': ['#4A5568', '#E2E8F0', '#E2E8F0'],
  'gray-900': ['#1A202C', '#F7FAFC', '#F7FAFC'],
  'color-always-dark': '#151922',
  'color-always-soft-dark': '#4A5568',
  'color-always-light': '#EDF2F7',
  'color-always-red': '#991B1B',
  'color-always-white': '#FFFFFF',
  matrix: ['#991B1B', '#1EFF5E', '#1EFF5E'],
  'color-bg-drawer': ['#EDF2F7', '#4A5568', '#111111'],
  'color-border-drawer': ['#EDF2F7', '#4A5568', '#111111'],
  'spinner-border-color': ['#EDF2F7', '#1A202C', '#1A202C'],
  'spinner-border-top-color': ['#1A202C', '#EDF2F7', '#EDF2F7'],
  'outline-color': ['#1A202C', '#FFFFFF', '#FFFFFF'],
  'outline-error': '#FF5259',
  'bg-ok': '#9EBD6E',
  'bg-info': '#94B0DA',
  'bg-warning': '#DBA159',
  'bg-danger': '#991B1B',
  'text-ok': '#1A202C',
  'text-info': '#1A202C',
  'text-warning': '#1A202C',
  'text-danger': '#EDF2F7',
  'text-error': ['#B91C1C', '#FC8181', '#FC8181'],
  'c-s-bars-track-bg': ['#EDF2F7', '#4A5568', '#4A5568'],
  'c-s-bars-thumb-bg': '#A0AEC0',
  'c-s-bars-thumb-bg-hover': ['#4A5568', '#F7FAFC', '#F7FAFC'],
  'token-border-color': ['transparent', 'transparent', '#2F2F31'],
  // From the accent class (purple here), whatever the mode.
  'accent-color': '#BAA1E4',
  'accent-secondary-color': '#9EBD6E',
  'bg-toggle-checked-selected': '#BAA1E4',
  'border-toggle-checked-selected': '#BAA1E4',
  'bg-toggle-unchecked-unselected': '#EDF2F7',
  'border-toggle-unchecked-unselected': '#CBD5E0',
};

// Every property the sheet and the utility classes read (`var(--qz-...)`, `v('...')`).
const READ_PROPERTIES = [
  ...readFileSync(resolve(repoRoot, 'frontend/ui/styles/app.css'), 'utf8').matchAll(/var\(--qz-([a-z0-9-]+)/g),
  ...readFileSync(resolve(repoRoot, 'tailwind.config.js'), 'utf8').matchAll(/\bv\('([a-z0-9-]+)'\)/g),
].map((match) => match[1]);

describe.each(MODES)('colour mode %s', (mode) => {
  let page: Page;
  beforeAll(async () => {
    page = await openGallery(mode);
  });
  afterAll(async () => {
    await page?.context().close();
  });

  test('page ground, card ground, body text, labels and field wells read the palette of the mode', async () => {
    const p = PALETTE[mode];
    const checks: Array<[string, string, string]> = [
      ['#gallery-root', 'background-color', rgb(p.gray200)],
      ['#gallery-root', 'color', rgb(p.gray900)],
      ['#card-icons > div:last-child', 'background-color', rgb(p.white)],
      ['#text-name', 'background-color', rgb(p.gray200)],
      ['label[for="text-name"]', 'color', rgb(p.gray700)],
      ['#button-plain', 'background-color', rgb(p.gray700)],
      ['#blurred-key', 'background-color', rgb(p.drawer)],
    ];
    for (const [selector, property, expected] of checks) {
      expect([selector, property, await style(page, selector, property)]).toEqual([selector, property, expected]);
    }
  });

  test('every colour property the sheet reads has its palette value in this mode', async () => {
    expect([...new Set(READ_PROPERTIES)].filter((name) => !(name in FULL_PALETTE))).toEqual([]);
    const index = MODES.indexOf(mode);
    const wanted = Object.fromEntries(
      Object.entries(FULL_PALETTE).map(([name, value]) => [name, (typeof value === 'string' ? value : value[index]).toLowerCase()]),
    );
    const drawn = await page.evaluate(
      ([names, modeClass]) => {
        const root = document.querySelector(`.${modeClass}`)!;
        return Object.fromEntries(names.map((name) => [name, getComputedStyle(root).getPropertyValue(`--qz-${name}`).trim().toLowerCase()]));
      },
      [Object.keys(FULL_PALETTE), mode] as const,
    );
    expect(drawn).toEqual(wanted);
  });

  test('fixed colours stay the same: always-dark text, status badges and the error ring', async () => {
    expect(await style(page, '#always-dark', 'color')).toBe(rgb('#151922'));
    expect(await style(page, '.qz-pill-ok', 'background-color')).toBe(rgb('#9EBD6E'));
    expect(await style(page, '.qz-pill-danger', 'color')).toBe(rgb('#EDF2F7'));
    // The error ring shows while the field is not focused.
    expect(await page.evaluate(() => document.activeElement?.id ?? '')).not.toBe('text-error');
    expect(await style(page, '#text-error', 'outline-color')).toBe(rgb('#FF5259'));
    expect(await style(page, '#text-error', 'outline-width')).toBe('3px');
  });

  test('with the purple accent a selected option is #BAA1E4 and an unselected one #EDF2F7 framed #CBD5E0', async () => {
    const items = '#card-choices fieldset:first-of-type .qz-c-item';
    expect(await style(page, `${items}.qz-c-selected`, 'background-color')).toBe(rgb('#BAA1E4'));
    expect(await style(page, `${items}:not(.qz-c-selected)`, 'background-color')).toBe(rgb('#EDF2F7'));
    expect(await style(page, `${items}:not(.qz-c-selected)`, 'border-inline-end-color')).toBe(rgb('#CBD5E0'));
    expect(await style(page, `${items}.qz-c-selected`, 'background-color', '::after')).toBe(rgb('#4A5568'));
  });

  test('token cards have a border only in the darker mode', async () => {
    const expected = PALETTE[mode].token === 'transparent' ? 'rgba(0, 0, 0, 0)' : rgb(PALETTE[mode].token);
    expect(await style(page, '#token-card', 'border-top-color')).toBe(expected);
  });

  test('the blurred field hides its text until focused, with a shadow matching the mode', async () => {
    expect(await style(page, '#blurred-key', 'color')).toBe('rgba(0, 0, 0, 0)');
    const shadow = await style(page, '#blurred-key', 'text-shadow');
    expect(shadow).toContain(mode === 'qz-light' ? 'rgb(0, 0, 0)' : 'rgb(255, 255, 255)');
    await page.focus('#blurred-key');
    expect(await style(page, '#blurred-key', 'color')).toBe(rgb(PALETTE[mode].gray900));
    await page.$eval('#blurred-key', (element) => (element as HTMLElement).blur());
  });

  test('a revealed password stands on the drawer ground of the mode, in its body text colour', async () => {
    await page.click('#card-password button[title="Show or hide password"] >> nth=-1');
    await page.waitForSelector('[data-password-overlay]');
    await settled(page);
    expect(await page.textContent('[data-password-overlay]')).toMatch(/^correct/);
    expect(await style(page, '[data-password-overlay]', 'background-color')).toBe(rgb(PALETTE[mode].drawer));
    expect(await style(page, '[data-password-overlay]', 'color')).toBe(rgb(PALETTE[mode].gray900));
    await h.screenshot(page, `ui-gallery-${mode}`);
  });
});

describe('scroll-bar track', () => {
  test.each([
    ['qz-dark', '/', '#1A202C'],
    ['qz-dark', '/settings', '#4A5568'],
    ['qz-darker', '/', '#111111'],
    ['qz-light', '/', '#EDF2F7'],
  ] as const)('in %s on route %s is %s', async (mode, path, colour) => {
    const page = await openGallery(mode, { path });
    try {
      expect((await style(page, '#gallery-root', '--qz-c-s-bars-track-bg')).toUpperCase()).toBe(colour);
    } finally {
      await page.context().close();
    }
  });
});

describe('motion and fonts', () => {
  test('with reduced motion the indicator halo stands still while the spinner keeps turning', async () => {
    const still = await openGallery('qz-light', { reducedMotion: true });
    const moving = await openGallery('qz-light');
    try {
      expect(await style(still, '.qz-c-pulse', 'animation-name')).toBe('none');
      expect(await style(still, '.trn-spinner', 'animation-name')).toBe('trn-spinner-kf');
      expect(await style(moving, '.qz-c-pulse', 'animation-name')).toBe('qz-c-ping');
    } finally {
      await still.context().close();
      await moving.context().close();
    }
  });

  test('the two web fonts load from their served files and the token card uses them', async () => {
    const page = await openGallery('qz-light');
    try {
      const loaded = await page.evaluate(async () => {
        await document.fonts.ready;
        const faces = [...document.fonts].filter((face) => face.status === 'loaded').map((face) => face.family);
        return [...new Set(faces.map((family) => family.replace(/"/g, '')))].sort();
      });
      expect(loaded).toEqual(['Atkinson Hyperlegible', 'Lexend Regular']);
      expect(await style(page, '#code-sample', 'font-family')).toMatch(/^"Lexend Regular", system-ui/);
    } finally {
      await page.context().close();
    }
  });
});

describe('native behaviour', () => {
  let page: Page;
  beforeAll(async () => {
    page = await openGallery('qz-dark');
  });
  afterAll(async () => {
    await page?.context().close();
  });

  test('the dialog opens modal, traps Tab among its buttons and closes once on Escape', async () => {
    await page.click('#open-dialog');
    await page.waitForFunction(() => document.querySelector('dialog')?.open === true);
    // The default button took the first focus.
    const focused = () => page.evaluate(() => document.activeElement?.textContent?.trim() ?? '');
    const first = await focused();
    await page.keyboard.press('Tab');
    const second = await focused();
    expect(second).not.toBe(first);
    await page.keyboard.press('Tab');
    expect(await focused()).toBe(first);
    await page.keyboard.press('Shift+Tab');
    expect(await focused()).toBe(second);
    expect(await style(page, 'dialog', 'background-color', '::backdrop')).toBe(rgb('#F7FAFC'));
    await settled(page);
    await h.screenshot(page, 'ui-gallery-dialog-qz-dark');
    await page.keyboard.press('Escape');
    await page.waitForFunction(() => document.querySelector('dialog')?.open === false);
    await expect.poll(() => page.textContent('#dialog-closes')).toBe('1');
  });

  test('Tab reaches a disabled Button, which stays inert', async () => {
    await page.focus('#button-icon');
    await page.keyboard.press('Tab');
    expect(await page.evaluate(() => document.activeElement?.id)).toBe('button-disabled');
    expect(await style(page, '#button-disabled', 'opacity')).toBe('0.5');
  });

  test('Enter on the clear icon of a text field clears it and leaves the focus in the field', async () => {
    await page.focus('#text-name');
    await page.keyboard.press('Tab');
    expect(await page.evaluate(() => document.activeElement?.getAttribute('title'))).toBe('Clear text');
    await page.keyboard.press('Enter');
    expect(await page.inputValue('#text-name')).toBe('');
    expect(await page.evaluate(() => document.activeElement?.id)).toBe('text-name');
    await page.keyboard.type('GitLab');
    expect(await page.inputValue('#text-name')).toBe('GitLab');
  });

  test('clicking the label of a Select focuses the select', async () => {
    await page.click('label[for="select-period"]');
    expect(await page.evaluate(() => document.activeElement?.id)).toBe('select-period');
  });

  test('a choice option shows the keyboard focus ring on its underlay', async () => {
    await page.focus('#card-choices fieldset:first-of-type input[type="radio"]');
    await page.keyboard.press('ArrowRight');
    const underlay = '#card-choices fieldset:first-of-type input:focus + .qz-c-underlay';
    expect(await style(page, underlay, 'opacity')).toBe('1');
    expect(await style(page, underlay, 'outline-style')).toBe('solid');
  });
});
