// The page bridge of the desktop shell, as a stub injected before any page script. It answers
// commands from fixtures, records every call, delivers events to the page's listeners, and owns
// the page's clock: timers with a delay run only when the test advances the clock, so nothing
// waits on real time. Runs inside the page: it may use nothing from outside this function.

export interface StubConfig {
  label: string;
  os?: Record<string, unknown>;
  // command -> answer. {__error: value} rejects with value; {__defer: true} holds the answer
  // until the test resolves it; {__bytes: base64} resolves with those bytes as a Uint8Array (as
  // the shell answers "plugin:fs|read_file"); {__silence: seconds} with the bytes of a WAV of that
  // much silence (8 kHz, 16-bit mono: a long recording without sending it over); {__cases: [[args, answer], ...]} answers with the
  // first case whose args are all present in the call's arguments, else null; {__handler: source}
  // answers with what the function of that source (args) => value returns (a throw rejects with
  // the thrown value); anything else resolves with the value. Unknown commands resolve with null.
  fixtures: Record<string, unknown>;
  // Also inject the shell's own drag-marker script: a capture listener on the document that
  // handles presses on marked elements and stops them there.
  shellDragScript?: boolean;
  // The page's wall clock starts at this time (epoch milliseconds) and moves only with tick():
  // Date.now() and new Date() follow the stub's clock.
  wallClock?: number;
  // Events the back end sent while the page was loading, in their order: as the shell's bridge
  // holds them, they reach the page's listeners when it says it listens ("plugin:event|ready").
  sentWhileLoading?: Array<[string, unknown]>;
}

export interface StubCall {
  cmd: string;
  args: Record<string, unknown>;
}

export function installStubBridge(config: StubConfig): void {
  type Timer = { id: number; at: number; fn: () => void; every: number | null };
  const realSetTimeout = window.setTimeout.bind(window);
  const realClearTimeout = window.clearTimeout.bind(window);
  let now = 0;
  let nextTimer = 1_000_000;
  const timers = new Map<number, Timer>();

  const fakeSetTimeout = ((fn: TimerHandler, delay?: number, ...rest: unknown[]) => {
    const run = typeof fn === "function" ? () => (fn as (...a: unknown[]) => void)(...rest) : () => {};
    // Zero delays are the "after this task" idiom of libraries: they keep running for real.
    if (!delay || delay <= 0) return realSetTimeout(run, 0);
    const id = nextTimer++;
    timers.set(id, { id, at: now + delay, fn: run, every: null });
    return id;
  }) as typeof window.setTimeout;
  const fakeSetInterval = ((fn: TimerHandler, delay?: number, ...rest: unknown[]) => {
    const run = typeof fn === "function" ? () => (fn as (...a: unknown[]) => void)(...rest) : () => {};
    const every = Math.max(1, delay ?? 0);
    const id = nextTimer++;
    timers.set(id, { id, at: now + every, fn: run, every });
    return id;
  }) as typeof window.setInterval;
  const fakeClear = (id?: number) => {
    if (id === undefined) return;
    if (timers.has(id)) timers.delete(id);
    else realClearTimeout(id);
  };
  if (config.wallClock !== undefined) {
    const RealDate = Date;
    const start = config.wallClock;
    class StubDate extends RealDate {
      constructor(...args: unknown[]) {
        if (args.length === 0) super(start + now);
        else super(...(args as [number]));
      }
      static now() {
        return start + now;
      }
    }
    window.Date = StubDate as DateConstructor;
  }
  window.setTimeout = fakeSetTimeout;
  window.setInterval = fakeSetInterval;
  window.clearTimeout = fakeClear as typeof window.clearTimeout;
  window.clearInterval = fakeClear as typeof window.clearInterval;

  const callbacks = new Map<number, { fn: (value: unknown) => void; once: boolean }>();
  const listeners = new Map<number, { event: string; target: unknown; handler: number }>();
  const calls: StubCall[] = [];
  const deferred = new Map<string, Array<{ resolve: (v: unknown) => void; reject: (e: unknown) => void }>>();
  let nextCallback = 1;
  let nextEventId = 1;

  function call(id: number, value: unknown) {
    const entry = callbacks.get(id);
    if (!entry) return;
    if (entry.once) callbacks.delete(id);
    entry.fn(value);
  }
  // Delivers an event to every listener of that name, as the shell does.
  function deliverEvent(event: string, payload: unknown) {
    for (const [id, listener] of [...listeners]) {
      if (listener.event === event) call(listener.handler, { event, id, payload });
    }
  }
  const loadingEvents: Array<[string, unknown]> = [...(config.sentWhileLoading ?? [])];

  const ipc = {
    label: config.label,
    os: { platform: "linux", arch: "x86_64", family: "unix", version: "12", locale: "en-US", eol: "\n", exeExtension: "", ...config.os },
    invoke(cmd: string, args: Record<string, unknown> = {}): Promise<unknown> {
      calls.push({ cmd, args: JSON.parse(JSON.stringify(args ?? {})) });
      if (cmd === "plugin:event|listen") {
        const eventId = nextEventId++;
        listeners.set(eventId, { event: String(args.event), target: args.target, handler: Number(args.handler) });
        return Promise.resolve(eventId);
      }
      if (cmd === "plugin:event|unlisten") {
        listeners.delete(Number(args.eventId));
        return Promise.resolve(null);
      }
      if (cmd === "plugin:event|ready") {
        for (const [event, payload] of loadingEvents.splice(0)) deliverEvent(event, payload);
        return Promise.resolve(null);
      }
      if (!(cmd in config.fixtures)) return Promise.resolve(null);
      let answer = config.fixtures[cmd] as { __error?: unknown; __defer?: boolean } | unknown;
      if (answer && typeof answer === "object" && "__cases" in (answer as object)) {
        const same = (a: unknown, b: unknown) => JSON.stringify(a) === JSON.stringify(b);
        const cases = (answer as { __cases: Array<[Record<string, unknown>, unknown]> }).__cases;
        const hit = cases.find(([want]) => Object.entries(want).every(([k, v]) => same(args?.[k] ?? null, v)));
        answer = hit ? hit[1] : null;
      }
      if (answer && typeof answer === "object" && "__handler" in (answer as object)) {
        const handler = (0, eval)(`(${(answer as { __handler: string }).__handler})`) as (a: unknown) => unknown;
        try {
          answer = handler(JSON.parse(JSON.stringify(args ?? {})));
        } catch (thrown) {
          return Promise.reject(thrown);
        }
      }
      if (answer && typeof answer === "object" && "__silence" in (answer as object)) {
        const samples = Math.round(Number((answer as { __silence: number }).__silence) * 8000);
        const wav = new DataView(new ArrayBuffer(44 + samples * 2));
        const text = (at: number, t: string) => [...t].forEach((c, i) => wav.setUint8(at + i, c.charCodeAt(0)));
        text(0, "RIFF");
        wav.setUint32(4, 36 + samples * 2, true);
        text(8, "WAVEfmt ");
        wav.setUint32(16, 16, true);
        wav.setUint16(20, 1, true);
        wav.setUint16(22, 1, true);
        wav.setUint32(24, 8000, true);
        wav.setUint32(28, 16000, true);
        wav.setUint16(32, 2, true);
        wav.setUint16(34, 16, true);
        text(36, "data");
        wav.setUint32(40, samples * 2, true);
        return Promise.resolve(new Uint8Array(wav.buffer));
      }
      if (answer && typeof answer === "object" && "__bytes" in (answer as object)) {
        const text = atob((answer as { __bytes: string }).__bytes);
        return Promise.resolve(Uint8Array.from(text, (c) => c.charCodeAt(0)));
      }
      if (answer && typeof answer === "object" && "__defer" in (answer as object)) {
        return new Promise((resolve, reject) => {
          const list = deferred.get(cmd) ?? [];
          list.push({ resolve, reject });
          deferred.set(cmd, list);
        });
      }
      if (answer && typeof answer === "object" && "__error" in (answer as object)) {
        return Promise.reject((answer as { __error: unknown }).__error);
      }
      return Promise.resolve(JSON.parse(JSON.stringify(answer ?? null)));
    },
    transformCallback(fn: (value: unknown) => void, once = false): number {
      const id = nextCallback++;
      callbacks.set(id, { fn, once });
      return id;
    },
    unregisterCallback(id: number) {
      callbacks.delete(id);
    },
    unregisterListener(_event: string, eventId: number) {
      const listener = listeners.get(eventId);
      if (listener) callbacks.delete(listener.handler);
    },
  };
  Object.defineProperty(window, "__VELTO_IPC__", { value: ipc, configurable: false, writable: false });

  if (config.shellDragScript) {
    document.addEventListener(
      "mousedown",
      (e) => {
        const marked = (e.target as Element | null)?.closest?.("[data-velto-drag-region]");
        if (e.button !== 0 || !marked || marked.getAttribute("data-velto-drag-region") === "false") return;
        if ((e.target as Element).closest("button")) return;
        e.preventDefault();
        e.stopImmediatePropagation();
        void ipc.invoke("plugin:window|start_dragging", { label: config.label });
      },
      true,
    );
  }

  (window as unknown as { __stub: unknown }).__stub = {
    calls,
    fixtures: config.fixtures,
    emit: deliverEvent,
    // Calls a registered callback as the shell does for channel messages ({index, message}).
    deliver(id: number, value: unknown) {
      call(id, value);
    },
    listenerCount(event: string) {
      return [...listeners.values()].filter((l) => l.event === event).length;
    },
    resolve(cmd: string, value: unknown) {
      const waiting = deferred.get(cmd)?.shift();
      waiting?.resolve(value);
    },
    // Advances the page's clock, running due timers in time order.
    tick(ms: number) {
      const end = now + ms;
      for (;;) {
        let due: Timer | undefined;
        for (const t of timers.values()) if (t.at <= end && (!due || t.at < due.at)) due = t;
        if (!due) break;
        now = due.at;
        if (due.every) due.at += due.every;
        else timers.delete(due.id);
        due.fn();
      }
      now = end;
    },
    pendingTimers() {
      return timers.size;
    },
  };
}
