// Runs every browser test file with node's test runner and ends with one summary line.
import { spawn } from 'node:child_process';
import { readdirSync } from 'node:fs';

const files = readdirSync(new URL('./tests/', import.meta.url))
  .filter((f) => f.endsWith('.test.mjs'))
  .sort()
  .map((f) => `tests/${f}`);
const extra = process.argv.slice(2);
const child = spawn(
  process.execPath,
  ['--test', '--test-reporter=spec', '--test-concurrency=1', ...extra, ...files],
  { cwd: new URL('.', import.meta.url).pathname, stdio: ['ignore', 'pipe', 'inherit'] },
);
let out = '';
child.stdout.on('data', (d) => {
  out += d;
  process.stdout.write(d);
});
child.on('exit', (code) => {
  const count = (name) => Number(new RegExp(`ℹ ${name} (\\d+)`).exec(out)?.[1] ?? 0);
  // A suite whose set-up failed is reported as cancelled: that is a failure too.
  const cancelled = count('cancelled');
  console.log(
    `\n${count('pass')} passed, ${count('fail')} failed, ${cancelled} cancelled, ${count('skipped')} skipped`,
  );
  process.exit(cancelled > 0 ? 1 : (code ?? 1));
});
