// How the briefs panel and the brief editor read and write briefs.
import type { Brief, BriefSaveArgs, HuntPlan } from './commands';

export const RESOLUTIONS = ['2160p', '1080p', '720p'] as const;

export const CADENCES = [
  [60, 'hour'],
  [180, '3 hours'],
  [360, '6 hours'],
  [720, '12 hours'],
  [1440, 'day'],
] as const;

export type BriefMode = 'propose' | 'auto';

// The editor's working copy of a brief.
export interface BriefDraft {
  id: number | null;
  prompt: string;
  plan: HuntPlan | null;
  name: string;
  cadenceMinutes: number;
  mode: BriefMode;
  maxGrabsPerRun: number;
  maxGbPerRun: number;
  // Kept from an existing brief; a new one gets 2.5 × its GB per run.
  maxGbPerDay: number | null;
}

export function newDraft(): BriefDraft {
  return { id: null, prompt: '', plan: null, name: '', cadenceMinutes: 180, mode: 'propose', maxGrabsPerRun: 2, maxGbPerRun: 12, maxGbPerDay: null };
}

// The stored plan text as a plan; an unreadable one reads as the empty plan.
export function parsePlan(planJson: string): HuntPlan {
  try {
    const v: unknown = JSON.parse(planJson);
    return v != null && typeof v === 'object' && !Array.isArray(v) ? (v as HuntPlan) : {};
  } catch {
    return {};
  }
}

export function draftOf(b: Brief): BriefDraft {
  return {
    id: b.id,
    prompt: b.prompt,
    plan: parsePlan(b.planJson),
    name: b.name,
    cadenceMinutes: b.cadenceMinutes,
    mode: b.mode === 'auto' ? 'auto' : 'propose',
    maxGrabsPerRun: b.maxGrabsPerRun,
    maxGbPerRun: b.maxGbPerRun,
    maxGbPerDay: b.maxGbPerDay,
  };
}

// What saving the draft sends: the trimmed name, or the prompt's first 40 characters when the
// name is blank.
export function saveArgs(d: BriefDraft, plan: HuntPlan): BriefSaveArgs {
  const name = d.name.trim() || Array.from(d.prompt).slice(0, 40).join('');
  return {
    id: d.id,
    name,
    prompt: d.prompt,
    plan,
    cadenceMinutes: d.cadenceMinutes,
    mode: d.mode,
    maxGrabsPerRun: d.maxGrabsPerRun,
    maxGbPerRun: d.maxGbPerRun,
    maxGbPerDay: d.maxGbPerDay ?? 2.5 * d.maxGbPerRun,
    enabled: true,
  };
}

// The same brief with only `enabled` changed.
export function toggleArgs(b: Brief): BriefSaveArgs {
  return {
    id: b.id,
    name: b.name,
    prompt: b.prompt,
    plan: parsePlan(b.planJson),
    cadenceMinutes: b.cadenceMinutes,
    mode: b.mode,
    maxGrabsPerRun: b.maxGrabsPerRun,
    maxGbPerRun: b.maxGbPerRun,
    maxGbPerDay: b.maxGbPerDay,
    enabled: !b.enabled,
  };
}

// A number field of the plan: anything that is not a number reads as 0.
export function readNumber(text: string): number {
  const n = Number(text.trim());
  return text.trim() !== '' && Number.isFinite(n) ? n : 0;
}

export function readWhole(text: string): number {
  return Math.max(0, Math.floor(readNumber(text)));
}

// A cap of the brief: read as a number and raised to at least 1.
export function readCap(text: string, whole = false): number {
  const n = readNumber(text);
  return Math.max(1, whole ? Math.floor(n) : n);
}

export function cadenceText(minutes: number): string {
  return minutes >= 60 ? `every ${Math.round(minutes / 60)}h` : `every ${minutes}m`;
}

export function capsText(b: Pick<Brief, 'maxGrabsPerRun' | 'maxGbPerRun'>): string {
  return `· ≤${b.maxGrabsPerRun} grabs · ≤${b.maxGbPerRun} GB/run`;
}

// When an enabled brief runs next, by its last run and cadence (now in unix seconds). A brief
// that never ran is taken by the next pass of the briefs loop, which comes once a minute.
export function nextRunText(b: Pick<Brief, 'lastRunAt' | 'cadenceMinutes'>, now: number): string {
  if (b.lastRunAt <= 0) return 'first run within a minute';
  const left = b.lastRunAt + b.cadenceMinutes * 60 - now;
  return left < 60 ? 'due now' : `next in ${Math.round(left / 60)}m`;
}

// The card's warning line: the pause reason, else the cooling-off note after 3 failures.
export function briefWarning(b: Pick<Brief, 'pausedReason' | 'failStreak'>): { tone: 'bad' | 'warn'; text: string } | null {
  if (b.pausedReason) return { tone: 'bad', text: b.pausedReason };
  if (b.failStreak >= 3) return { tone: 'warn', text: `${b.failStreak} failed runs — cooling off` };
  return null;
}

const AWAITS_APPROVAL = /\s+for (your )?approval\b/i;

// The last run's report as the card shows it: a report that says a proposal waits for approval
// says so only while one of the brief's proposals is still in the inbox.
export function briefReportText(report: string, proposalWaiting: boolean): string {
  return proposalWaiting ? report : report.replace(AWAITS_APPROVAL, ' — answered');
}

export type TokenList = 'queries' | 'include' | 'exclude';

// Adds a token's trimmed text to one list of the plan; blank text and a repeat change nothing.
export function addToken(plan: HuntPlan, list: TokenList, raw: string): HuntPlan {
  const t = raw.trim();
  const now = plan[list] ?? [];
  if (!t || now.includes(t)) return plan;
  return { ...plan, [list]: [...now, t] };
}

export function removeToken(plan: HuntPlan, list: TokenList, index: number): HuntPlan {
  return { ...plan, [list]: (plan[list] ?? []).filter((_, i) => i !== index) };
}

export function toggleResolution(plan: HuntPlan, res: string): HuntPlan {
  const now = plan.resolutions ?? [];
  return { ...plan, resolutions: now.includes(res) ? now.filter((r) => r !== res) : [...now, res] };
}

export function runNowToast(name: string): string {
  return `Running "${name}" — proposals will appear in the Agent chat`;
}

export function savedToast(d: Pick<BriefDraft, 'id' | 'mode'>): string {
  return d.id == null ? `Brief created — it starts in ${d.mode} mode` : 'Brief updated';
}
