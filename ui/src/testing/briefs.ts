// Briefs and proposals as the core lists them, for the Agent screen's tests.
import type { Brief, Proposal } from '../features/agent/commands';

export const NOW = 1_800_000_000;

export const brief = (over: Partial<Brief> = {}): Brief => ({
  id: 4,
  name: 'UFC main cards',
  prompt: 'UFC numbered events, main card, 1080p, under 6 GB',
  planJson: '{"queries":["UFC 320"],"include":["ufc"],"exclude":[],"resolutions":["1080p"],"maxSizeGb":6,"minSeeders":0,"notes":""}',
  cadenceMinutes: 180,
  mode: 'propose',
  maxGrabsPerRun: 2,
  maxGbPerRun: 12,
  maxGbPerDay: 40,
  enabled: true,
  createdAt: NOW - 86_400,
  lastRunAt: 0,
  lastReport: null,
  failStreak: 0,
  pausedReason: null,
  memories: [],
  ...over,
});

export const proposal = (id: number, over: Partial<Proposal> = {}): Proposal => ({
  id,
  briefId: 4,
  briefName: 'UFC main cards',
  contentKey: `ufc 3${id}`,
  result: {
    title: `UFC.3${id}.Main.Card.1080p.WEB.h264`,
    size: 4_500_000_000,
    seeders: 120,
    indexer: 'FakeIndexer',
    resolution: '1080p',
    source: 'WEB',
    codec: 'h264',
    magnetUrl: `magnet:?xt=urn:btih:${String(id).padStart(40, '0')}`,
    downloadUrl: null,
    infoHash: String(id).padStart(40, '0'),
  },
  reason: 'numbered event, main card',
  status: 'pending',
  firstSeen: NOW - 600,
  lastSeen: NOW - 300,
  ...over,
});
