// The shared client: every page reaches the back end only through the bridge that the desktop
// shell injects before any page script (window.__VELTO_IPC__). Page tests inject a stub of the
// same shape, so nothing here knows which one it talks to.

export interface OsInfo {
  platform: string;
  arch: string;
  family: string;
  version: string;
  locale: string | null;
  eol: string;
  exeExtension: string;
}

export interface VeltoIpc {
  readonly label: string;
  readonly os: OsInfo;
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  transformCallback(fn: (value: unknown) => void, once?: boolean): number;
  unregisterCallback(id: number): void;
  unregisterListener(event: string, eventId: number): void;
}

declare global {
  interface Window {
    __VELTO_IPC__: VeltoIpc;
  }
}

function bridge(): VeltoIpc {
  const ipc = window.__VELTO_IPC__;
  if (!ipc) throw new Error("The Velto page bridge is missing: this page runs outside the application");
  return ipc;
}

export interface InvokeOptions {
  headers?: Record<string, string>;
}

// Resolves with the command's result; rejects with the back end's error value as it came.
export function invoke<T = unknown>(command: string, args: Record<string, unknown> = {}, _options?: InvokeOptions): Promise<T> {
  try {
    return bridge().invoke(command, args) as Promise<T>;
  } catch (e) {
    return Promise.reject(e);
  }
}

// --- events ---------------------------------------------------------------------------------

export type EventTarget =
  | { kind: "Any" }
  | { kind: "AnyLabel"; label: string }
  | { kind: "Window"; label: string }
  | { kind: "Webview"; label: string }
  | { kind: "App" };

export interface Event<T> {
  event: string;
  id: number;
  payload: T;
}

export type EventCallback<T> = (event: Event<T>) => void;
export type UnlistenFn = () => Promise<void>;

export interface ListenOptions {
  target?: string | EventTarget;
}

function targetOf(target: string | EventTarget | undefined, fallback: EventTarget): EventTarget {
  if (target === undefined) return fallback;
  return typeof target === "string" ? { kind: "AnyLabel", label: target } : target;
}

async function unlisten(event: string, eventId: number): Promise<void> {
  bridge().unregisterListener(event, eventId);
  await invoke("plugin:event|unlisten", { event, eventId });
}

export async function listen<T>(event: string, handler: EventCallback<T>, options?: ListenOptions): Promise<UnlistenFn> {
  const callback = bridge().transformCallback((record) => handler(record as Event<T>));
  const target = targetOf(options?.target, { kind: "Any" });
  let eventId: number;
  try {
    eventId = await invoke<number>("plugin:event|listen", { event, target, handler: callback });
  } catch (e) {
    bridge().unregisterCallback(callback);
    throw e;
  }
  return () => unlisten(event, eventId);
}

// Delivers at most one event: the registration is stopped (by the number the delivered record
// carries) before the handler runs.
export async function once<T>(event: string, handler: EventCallback<T>, options?: ListenOptions): Promise<UnlistenFn> {
  let fired = false;
  return listen<T>(
    event,
    (record) => {
      if (fired) return;
      fired = true;
      void unlisten(event, record.id).catch(() => {});
      handler(record);
    },
    options,
  );
}

// Tells the bridge that the page has set up its listeners: the events sent to its window while
// it loaded (a dictation's start, say) reach them now, in the order they were sent. The page
// listens before it says so, and says so once; outside the application nothing happens.
export function announceListening(): void {
  invoke("plugin:event|ready").catch(() => {});
}

export async function emit(event: string, payload?: unknown): Promise<void> {
  await invoke("plugin:event|emit", { event, payload });
}

export async function emitTo(target: string | EventTarget, event: string, payload?: unknown): Promise<void> {
  await invoke("plugin:event|emit_to", { target: targetOf(target, { kind: "Any" }), event, payload });
}

// --- windows --------------------------------------------------------------------------------

export interface WindowHandle {
  readonly label: string;
  // "plugin:window|<operation>" with {label, ...args}.
  operation<T = unknown>(name: string, args?: Record<string, unknown>): Promise<T>;
  startDragging(): Promise<void>;
  toggleMaximize(): Promise<void>;
  show(): Promise<void>;
  hide(): Promise<void>;
  close(): Promise<void>;
  setFocus(): Promise<void>;
  listen<T>(event: string, handler: EventCallback<T>): Promise<UnlistenFn>;
  once<T>(event: string, handler: EventCallback<T>): Promise<UnlistenFn>;
  emit(event: string, payload?: unknown): Promise<void>;
}

export function windowHandle(label: string): WindowHandle {
  const operation = <T,>(name: string, args: Record<string, unknown> = {}) =>
    invoke<T>(`plugin:window|${name}`, { label, ...args });
  const own: EventTarget = { kind: "Window", label };
  return {
    label,
    operation,
    startDragging: () => operation("start_dragging"),
    toggleMaximize: () => operation("internal_toggle_maximize"),
    show: () => operation("show"),
    hide: () => operation("hide"),
    close: () => operation("close"),
    setFocus: () => operation("set_focus"),
    listen: (event, handler) => listen(event, handler, { target: own }),
    once: (event, handler) => once(event, handler, { target: own }),
    emit: (event, payload) => emitTo(own, event, payload),
  };
}

// The page's own window, from the label the bridge reports; no call is made.
export function currentWindow(): WindowHandle {
  return windowHandle(bridge().label);
}

export function osInfo(): OsInfo {
  return bridge().os;
}

// --- channels -------------------------------------------------------------------------------

type ChannelRecord = { index: number; message?: unknown; end?: boolean };

// A receiver for a stream of numbered messages from one command. Messages are handed on in
// index order (early ones wait until the gap before them closes); the end marker closes the
// channel once every message before it was delivered.
export class Channel<T> {
  readonly id: number;
  onmessage: (message: T) => void;
  private next = 0;
  private pending = new Map<number, T>();
  private endIndex: number | null = null;

  constructor(onmessage: (message: T) => void = () => {}) {
    this.onmessage = onmessage;
    this.id = bridge().transformCallback((value) => this.receive(value as ChannelRecord));
  }

  private receive(record: ChannelRecord): void {
    if (record.end) {
      this.endIndex = record.index;
    } else {
      this.pending.set(record.index, record.message as T);
    }
    while (this.pending.has(this.next)) {
      const message = this.pending.get(this.next) as T;
      this.pending.delete(this.next);
      this.next += 1;
      this.onmessage(message);
    }
    if (this.endIndex !== null && this.next >= this.endIndex) bridge().unregisterCallback(this.id);
  }

  toJSON(): string {
    return `__CHANNEL__:${this.id}`;
  }
}

export async function closeResource(rid: number): Promise<void> {
  await invoke("plugin:resources|close", { rid });
}

export async function writeClipboardText(text: string): Promise<void> {
  await invoke("plugin:clipboard-manager|write_text", { text });
}

// A file path as an address of the shell's asset protocol.
export function fileAddress(path: string, protocol = "asset"): string {
  return `${protocol}://localhost/${encodeURIComponent(path)}`;
}
