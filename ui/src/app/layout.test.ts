// The module layout's rules, read from the sources: features import no other feature, and only
// the bridge reaches the transport.
import { readdirSync, readFileSync } from 'node:fs';
import { dirname, join, relative, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { describe, expect, it } from 'vitest';

const SRC = fileURLToPath(new URL('..', import.meta.url));

function sources(dir: string): string[] {
  return readdirSync(dir, { withFileTypes: true }).flatMap((e) => {
    const p = join(dir, e.name);
    if (e.isDirectory()) return sources(p);
    return /\.tsx?$/.test(e.name) && !e.name.endsWith('.test.ts') ? [p] : [];
  });
}

const imports = (file: string) =>
  [...readFileSync(file, 'utf8').matchAll(/^import[^'"]*['"]([^'"]+)['"]/gm)].map((m) => m[1]!);

const featureOf = (file: string) => /^features\/([^/]+)\//.exec(relative(SRC, file))?.[1] ?? null;

describe('module layout', () => {
  it('a feature imports no other feature', () => {
    const crossings = sources(SRC).flatMap((file) => {
      const mine = featureOf(file);
      if (!mine) return [];
      return imports(file)
        .filter((path) => path.startsWith('.'))
        .map((path) => featureOf(resolve(dirname(file), path) + '/'))
        .filter((other) => other != null && other !== mine)
        .map((other) => `${relative(SRC, file)} imports ${other}`);
    });
    expect(crossings).toEqual([]);
  });

  it('only the bridge uses the transport', () => {
    const users = sources(SRC)
      .filter((file) => relative(SRC, file) !== 'app/bridge.ts')
      .filter((file) => /\bfetch\(|\bEventSource\b|messageHandlers|__veltrin\b/.test(readFileSync(file, 'utf8')))
      .map((file) => relative(SRC, file));
    expect(users).toEqual([]);
  });
});
