// The typed command bindings and typed events, built on the shared client. The bindings are
// generated from the application's command list (velto-export-bindings); commands the generator
// does not know yet come from pendingCommands.ts until it does.
import { createCommands, createEvents } from "@bindings";
import { emit, emitTo, invoke, listen, once, type EventCallback, type UnlistenFn, type WindowHandle } from "./ipc";
import { pendingCommands } from "./pendingCommands";

const generated = createCommands((command, args) => invoke(command, args ?? {}));
type Generated = typeof generated;
type Pending = ReturnType<typeof pendingCommands>;

export const commands = { ...pendingCommands((c, a) => invoke(c, a ?? {})), ...generated } as Generated &
  Omit<Pending, keyof Generated>;

// --- typed events ---------------------------------------------------------------------------

const described = createEvents(async () => async () => {});
type Described = typeof described;
type PayloadOf<K extends keyof Described> = Parameters<Parameters<Described[K]["listen"]>[0]>[0];

export interface TypedEventOps<T> {
  listen(handler: EventCallback<T>): Promise<UnlistenFn>;
  once(handler: EventCallback<T>): Promise<UnlistenFn>;
  emit(payload: T): Promise<void>;
}

// Called with a window handle, the same three operations go through that window.
export type TypedEvent<T> = TypedEventOps<T> & ((handle: WindowHandle) => TypedEventOps<T>);

function typedEvent<T>(name: string): TypedEvent<T> {
  const throughWindow = (handle: WindowHandle): TypedEventOps<T> => ({
    listen: (handler) => handle.listen(name, handler),
    once: (handler) => handle.once(name, handler),
    emit: (payload) => emitTo({ kind: "Window", label: handle.label }, name, payload),
  });
  return Object.assign(throughWindow, {
    listen: (handler: EventCallback<T>) => listen(name, handler),
    once: (handler: EventCallback<T>) => once(name, handler),
    emit: (payload: T) => emit(name, payload),
  });
}

export const events = Object.fromEntries(
  Object.entries(described).map(([key, value]) => [key, typedEvent((value as { name: string }).name)]),
) as { [K in keyof Described]: TypedEvent<PayloadOf<K>> };
