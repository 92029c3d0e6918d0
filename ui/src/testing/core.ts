// The real core for tests that compare the front end with it. VELTRIN_BUILD names the build
// directory (default: the repository's build/); a missing binary fails the test with a hint.
import { execFileSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import { resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

export function coreBinary(): string {
  const build = process.env.VELTRIN_BUILD ?? fileURLToPath(new URL('../../../build', import.meta.url));
  const exe = resolve(build, 'veltrin');
  if (!existsSync(exe)) throw new Error(`${exe} not found: build the core first (make build) or set VELTRIN_BUILD`);
  return exe;
}

// Runs the core with these arguments and returns what it prints; a failure carries its stderr.
export function runCore(args: string[], env: Record<string, string> = {}): string {
  const exe = coreBinary();
  try {
    return execFileSync(exe, args, {
      encoding: 'utf8',
      env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: 'unix:path=/nonexistent', ...env },
      stdio: ['ignore', 'pipe', 'pipe'],
      timeout: 30_000,
    });
  } catch (e) {
    const stderr = (e as { stderr?: unknown }).stderr;
    throw new Error(`veltrin ${args.join(' ')} failed: ${typeof stderr === 'string' && stderr ? stderr : String(e)}`);
  }
}
