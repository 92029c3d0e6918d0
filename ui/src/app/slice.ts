// How each part of the one store is built. A slice reads its own state and what it declares it
// needs from the others (actions only), and writes nothing but its own state.
import type { ErrorInfo } from './bridge';
import type { ViewId } from './shell';

export type Tone = 'ok' | 'bad' | 'info';

export interface Toaster {
  toast(text: string, tone?: Tone): void;
}

export interface StatusCheck {
  refreshStatus(): Promise<void>;
}

// Calls report what they learnt about a service (see ShellSlice.noteCall).
export interface ServiceNotes {
  noteCall(service: 'prowlarr' | 'qbit' | null, error: string | ErrorInfo | null): void;
}

export type SetOwn<Own, Needs> = (partial: Partial<Own> | ((state: Own & Needs) => Partial<Own>)) => void;

export type SliceCreator<Own, Needs = unknown> = (set: SetOwn<Own, Needs>, get: () => Own & Needs) => Own;

export interface Navigator {
  setView(view: ViewId): void;
}

// An episode of a followed show that a search was started for.
export interface LinkedEpisode {
  tvmazeEpId: number;
  season: number;
  number: number;
}

// What the Search screen asks of the shows: close the open show, and mark the linked episode
// once a matching release was grabbed (quietly: a failure there is not the grab's failure).
export interface ShowsLink {
  selectShow(show: null): void;
  markEpisodeGrabbed(tvmazeEpId: number, title: string): Promise<void>;
}
