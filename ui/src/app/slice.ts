// How each part of the one store is built. A slice reads its own state and what it declares it
// needs from the others (actions only), and writes nothing but its own state.
export type Tone = 'ok' | 'bad' | 'info';

export interface Toaster {
  toast(text: string, tone?: Tone): void;
}

export interface StatusCheck {
  refreshStatus(): Promise<void>;
}

export type SetOwn<Own, Needs> = (partial: Partial<Own> | ((state: Own & Needs) => Partial<Own>)) => void;

export type SliceCreator<Own, Needs = unknown> = (set: SetOwn<Own, Needs>, get: () => Own & Needs) => Own;
