// axe-core's checks on the page as it stands: one summary line per screen, and a failure that
// lists every serious or critical violation.
import { AxeBuilder } from '@axe-core/playwright';

const BLOCKING = new Set(['serious', 'critical']);

// Runs axe on `page` (or only inside `include`, a CSS selector) and throws on a serious or
// critical violation. `skip` names rules left out, each with the reason at the caller.
export async function checkA11y(page, screenName, { include, skip = [] } = {}) {
  let builder = new AxeBuilder({ page });
  if (include) builder = builder.include(include);
  if (skip.length) builder = builder.disableRules(skip);
  const result = await builder.analyze();
  const blocking = result.violations.filter((v) => BLOCKING.has(v.impact));
  const checked = result.passes.length + result.violations.length + result.incomplete.length;
  console.log(`axe: ${screenName} — ${blocking.length} serious/critical of ${checked} checked rules`);
  if (blocking.length === 0) return result;
  const lines = blocking.flatMap((v) => [
    `${v.impact} ${v.id}: ${v.help}`,
    ...v.nodes.slice(0, 5).map((n) => `    ${n.target.join(' ')} — ${n.failureSummary?.split('\n').slice(1).join(' ').trim()}`),
  ]);
  throw new Error(`axe found ${blocking.length} serious/critical violation(s) on ${screenName}:\n${lines.join('\n')}`);
}
