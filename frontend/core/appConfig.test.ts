// Catches constants that drift from what other modules and stored data rely on:
// the single version source, the language list, the witness marker and the sync addresses.
import { describe, expect, it } from 'vitest';
import { readFileSync } from 'node:fs';
import { appConfig, localSyncOrigin } from './appConfig';

describe('appConfig', () => {
  it('takes its version from package.json, the one version source', () => {
    const pkg = JSON.parse(readFileSync(new URL('../../package.json', import.meta.url), 'utf8'));
    expect(appConfig.version).toBe(pkg.version);
    expect(appConfig.version).toMatch(/^\d+\.\d+\.\d+$/);
  });

  // Which languages there are is held against the language files in locales.test.ts.
  it('offers each language once, in order, with Greek stored as "gr"', () => {
    expect(new Set(appConfig.languages).size).toBe(appConfig.languages.length);
    expect(appConfig.languages).toContain('gr');
    expect(appConfig.languages).not.toContain('el');
    expect([...appConfig.languages]).toEqual([...appConfig.languages].sort());
  });

  it('has a 13-character ASCII witness marker', () => {
    expect(appConfig.witnessValue).toMatch(/^[\x20-\x7e]{13}$/);
  });

  it('builds sync addresses a route can be appended to, local on loopback port 8143', () => {
    for (const name of ['prod', 'local'] as const) {
      expect(appConfig.sync.server[name]).toMatch(/^https:\/\/[^/]+\/\?route=$/);
      const hub = new URL(appConfig.sync.sseServer[name]);
      expect(hub.protocol).toBe('https:');
      expect(hub.pathname).toBe('/.well-known/mercure');
      expect(new URL(appConfig.sync.server[name]).host).toBe(hub.host);
    }
    const local = new URL(appConfig.sync.server.local);
    expect(local.hostname).toBe('127.0.0.1');
    expect(local.port).toBe('8143');
    expect(new URL(appConfig.sync.server.prod).hostname).not.toBe('127.0.0.1');
  });

  it.each([
    [undefined, 'https://127.0.0.1:8143'],
    [40123, 'https://127.0.0.1:40123'],
    [1, 'https://127.0.0.1:1'],
    [65535, 'https://127.0.0.1:65535'],
    [0, 'https://127.0.0.1:8143'],
    [65536, 'https://127.0.0.1:8143'],
    [401.5, 'https://127.0.0.1:8143'],
    ['40123', 'https://127.0.0.1:8143'],
    [Number.NaN, 'https://127.0.0.1:8143'],
  ])('takes a test port of %s for the local service as %s', (port, origin) => {
    expect(localSyncOrigin(port)).toBe(origin);
  });

  it('a shallow copy of the token template cannot change the template', () => {
    const copy = { ...appConfig.DEFAULT_TOKEN };
    expect(() => {
      (copy.__decrypted as { name: string }).name = 'leak';
    }).toThrow(TypeError);
    expect(appConfig.DEFAULT_TOKEN.__decrypted.name).toBe('');
    const deep = structuredClone(appConfig.DEFAULT_TOKEN);
    deep.__decrypted.name = 'ok';
    expect(deep.__decrypted.group).toBe('default');
  });

  it('lets start-up write the run-time members', () => {
    const saved = appConfig.platform;
    appConfig.platform = 'desktop';
    expect(appConfig.platform).toBe('desktop');
    appConfig.platform = saved;
  });
});
