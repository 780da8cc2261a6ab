// A page bridge for logic tests in jsdom: answers commands through a handler, records calls,
// and delivers events to registered listeners.
import type { VeltoIpc } from "../lib/ipc";

export interface FakeBridge {
  calls: Array<{ cmd: string; args: Record<string, unknown> }>;
  answer: (cmd: string, args: Record<string, unknown>) => unknown;
  emit(event: string, payload: unknown): void;
  listeners(event?: string): number;
  callbacks(): number;
  // Calls a registered callback as the shell does for channel messages.
  deliver(id: number, value: unknown): void;
  // Holds "plugin:event|listen" answers until release() is called.
  holdListens: boolean;
  release(): void;
}

export function installFakeBridge(label = "main"): FakeBridge {
  const callbacks = new Map<number, (value: unknown) => void>();
  const listeners = new Map<number, { event: string; handler: number }>();
  const held: Array<() => void> = [];
  let nextCallback = 1;
  let nextEvent = 1;
  const fake: FakeBridge = {
    calls: [],
    answer: () => null,
    holdListens: false,
    emit(event, payload) {
      for (const [id, l] of [...listeners]) if (l.event === event) callbacks.get(l.handler)?.({ event, id, payload });
    },
    listeners: (event) => [...listeners.values()].filter((l) => !event || l.event === event).length,
    callbacks: () => callbacks.size,
    deliver: (id, value) => callbacks.get(id)?.(value),
    release() {
      for (const f of held.splice(0)) f();
    },
  };
  const ipc: VeltoIpc = {
    label,
    os: { platform: "linux", arch: "x86_64", family: "unix", version: "12", locale: "en-US", eol: "\n", exeExtension: "" },
    async invoke(cmd, args = {}) {
      fake.calls.push({ cmd, args: JSON.parse(JSON.stringify(args)) });
      if (cmd === "plugin:event|listen") {
        const eventId = nextEvent++;
        const register = () => listeners.set(eventId, { event: String(args.event), handler: Number(args.handler) });
        if (!fake.holdListens) {
          register();
          return eventId;
        }
        return new Promise((resolve) => held.push(() => (register(), resolve(eventId))));
      }
      if (cmd === "plugin:event|unlisten") {
        listeners.delete(Number(args.eventId));
        return null;
      }
      return fake.answer(cmd, args);
    },
    transformCallback(fn) {
      const id = nextCallback++;
      callbacks.set(id, fn);
      return id;
    },
    unregisterCallback(id) {
      callbacks.delete(id);
    },
    unregisterListener(_event, eventId) {
      const l = listeners.get(eventId);
      if (l) callbacks.delete(l.handler);
    },
  };
  Object.defineProperty(window, "__VELTO_IPC__", { value: ipc, configurable: true, writable: true });
  return fake;
}

// A command failure as the back end reports it: the error value itself, not an exception.
export function rejection(value: unknown): never {
  throw value;
}
