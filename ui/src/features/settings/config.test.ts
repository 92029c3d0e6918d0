// The settings record the core sends must be the front end's Config: same keys, same kinds of
// value, down to the quality profile. Compared with the real core on a fresh data folder.
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { runCore } from '../../testing/core';
import { CONFIG_KEYS, CONFIG_SHAPE, QUALITY_KEYS, QUALITY_SHAPE } from './commands';

function kinds(value: unknown): Record<string, string> {
  if (value == null || typeof value !== 'object' || Array.isArray(value)) throw new Error(`not an object: ${JSON.stringify(value)}`);
  return Object.fromEntries(
    Object.entries(value).map(([k, v]) => [k, v === null ? 'null' : Array.isArray(v) ? 'array' : typeof v]),
  );
}

describe('settings record', () => {
  it("matches the core's get_config", () => {
    const dir = mkdtempSync(join(tmpdir(), 'veltrin-config-'));
    try {
      const config = JSON.parse(runCore(['invoke', 'get_config'], { VELTRIN_DATA_DIR: dir })) as Record<string, unknown>;
      expect(Object.keys(config).sort()).toEqual([...CONFIG_KEYS].sort());
      expect(Object.keys(kinds(config.defaultQuality)).sort()).toEqual([...QUALITY_KEYS].sort());
      expect(kinds(config)).toEqual(CONFIG_SHAPE);
      expect(kinds(config.defaultQuality)).toEqual(QUALITY_SHAPE);
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  });
});
