// A stand-in for lib/bridge.ts in tests: scripted command answers, window events the test emits, and channels
// whose messages the test delivers.
type Handler = (args: Record<string, unknown>) => unknown;

const answers = new Map<string, Handler>();
const listeners = new Map<string, Set<(payload: unknown) => void>>();
export const calls: { command: string; args: Record<string, unknown> }[] = [];
export const channels: FakeChannel[] = [];

/** Scripts a command: the handler's value is the answer; a thrown string is the back end's failure text. */
export function answer(command: string, handler: Handler | unknown): void {
  answers.set(command, typeof handler === 'function' ? (handler as Handler) : () => handler);
}

/** Makes the page the desktop window (true) or a browser tab (false, the default). */
export function setDesktopShell(desktop: boolean): void {
  desktopShell = desktop;
}

export function resetBridge(): void {
  reachable = true;
  desktopShell = false;
  answers.clear();
  listeners.clear();
  calls.length = 0;
  channels.length = 0;
}

export function emitWindowEvent(event: string, payload: unknown): void {
  listeners.get(event)?.forEach((listener) => listener(payload));
}

export function callsOf(command: string) {
  return calls.filter((call) => call.command === command);
}

class BridgeError extends Error {}

/** A scripted failure with the command line that mends it, or with its kind, as the back end sends one. */
export class RemedyFailure {
  constructor(
    readonly text: string,
    readonly remedy: string | undefined,
    readonly kind?: string,
    readonly key?: string,
  ) {}
  toString() {
    return this.text;
  }
}

let nextChannel = 1;
export class FakeChannel {
  readonly id = nextChannel++;
  closed = false;
  constructor(public onmessage: (message: unknown) => void = () => {}) {
    channels.push(this);
  }
  close() {
    this.closed = true;
  }
  toJSON() {
    return `__CHANNEL__:${this.id}`;
  }
}

async function invoke(command: string, args?: Record<string, unknown>) {
  calls.push({ command, args: args ?? {} });
  const handler = answers.get(command);
  if (!handler) throw `${command} failed: not scripted`;
  return handler(args ?? {});
}

async function wrapResult<T>(call: Promise<T>) {
  try {
    return { status: 'ok' as const, data: await call };
  } catch (error) {
    if (typeof error === 'string') return { status: 'error' as const, error };
    if (error instanceof RemedyFailure)
      return {
        status: 'error' as const,
        error: error.text,
        ...(error.remedy !== undefined && { remedy: error.remedy }),
        ...(error.kind && { kind: error.kind }),
        ...(error.key !== undefined && { key: error.key }),
      };
    throw error;
  }
}

async function listen(event: string, handler: (payload: unknown) => void) {
  const set = listeners.get(event) ?? new Set();
  set.add(handler);
  listeners.set(event, set);
  return async () => void set.delete(handler);
}

const closedListeners = new Set<() => void>();
let reachable = true;
let desktopShell = false;

/** Ends the page's event connection as the program's exit does; `stillThere` answers the reconnect. */
export function closeEventConnection(stillThere: boolean): void {
  reachable = stillThere;
  for (const listener of [...closedListeners]) listener();
}

export const bridgeModule = {
  onEventConnectionClosed: (listener: () => void) => {
    closedListeners.add(listener);
    return () => closedListeners.delete(listener);
  },
  programReachable: async () => reachable,
  invoke,
  wrapResult,
  listen,
  Channel: FakeChannel,
  BridgeError,
  RemedyFailure,
  hasShell: () => true,
  isDesktopShell: () => desktopShell,
  openDialog: async () => null,
  openLink: (url: string) => invoke('link_open', { url }),
  onLagged: async () => () => {},
};
