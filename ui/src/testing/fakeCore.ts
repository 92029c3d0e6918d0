// A stand-in for the core in unit tests: a transport answering from a table of handlers.
import { deliverEvent, useTransport, type Mode, type Transport } from '../app/bridge';

type Handler = (args: Record<string, unknown>) => unknown;

// A transport answering from a table of handlers; every call is recorded.
export function fakeCore(handlers: Record<string, Handler>, mode: Mode = 'serve') {
  const calls: { cmd: string; args: Record<string, unknown> }[] = [];
  const t: Transport = {
    mode,
    async invoke(cmd, args) {
      calls.push({ cmd, args });
      const h = handlers[cmd];
      if (!h) throw new Error(`unknown command \`${cmd}\``);
      return h(args);
    },
  };
  useTransport(t);
  return calls;
}

export function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

// An event from the core, as the page's listeners receive it.
export function emitEvent(name: string, payload: unknown): void {
  deliverEvent(name, payload);
}
