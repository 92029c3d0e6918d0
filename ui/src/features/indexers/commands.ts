// Indexer management in Prowlarr: the configured indexers and the catalogue of definitions.
import { command, invoke, type NoArgs } from '../../app/bridge';

export interface ProwlarrIndexer {
  id: number;
  name: string;
  enable: boolean;
  protocol: string | null;
  privacy: string | null;
  capabilities?: unknown;
}

export interface IndexerDef {
  name: string;
  description: string;
  privacy: string;
  language: string;
}

const listCommand = command<NoArgs, ProwlarrIndexer[]>('list_indexers', {});
const defsCommand = command<NoArgs, IndexerDef[]>('indexer_defs', {});
// The answer is the added indexer's name.
const addCommand = command<{ name: string }, string>('add_indexer', { name: true });
const toggleCommand = command<{ id: number; enable: boolean }, unknown>('toggle_indexer', { id: true, enable: true });
const removeCommand = command<{ id: number }, unknown>('remove_indexer', { id: true });

export const INDEXERS_COMMANDS = [listCommand, defsCommand, addCommand, toggleCommand, removeCommand] as const;

export const listIndexers = () => invoke(listCommand, {});
export const indexerDefs = () => invoke(defsCommand, {});
export const addIndexer = (name: string) => invoke(addCommand, { name });
export const toggleIndexer = (id: number, enable: boolean) => invoke(toggleCommand, { id, enable });
export const removeIndexer = (id: number) => invoke(removeCommand, { id });
