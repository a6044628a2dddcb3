// The only transport code of the front end: command calls as POST /ipc/<command>, and one WebSocket (/ipc/ws)
// that carries channel messages, window events and the shell's lag notice. No view knows how calls travel.
//
// Every call carries this page's session token. Browsers share cookies among all ports of 127.0.0.1, so the token
// lives in sessionStorage (one origin, so one port, and one tab) and travels only in a header (a subprotocol for
// the socket). A tab gets it by trading the one-time key of the launch address (`/#key=…`; a fragment never
// reaches a request line or a Referer) once; the desktop window is given it by the shell before the page runs.
import type { ZodType } from 'zod';

/** The kinds of command failure the page tells apart (the back end's `failure_kind` names). */
export type FailureKind = 'release_not_published' | 'setting_refused';

/**
 * A command's answer as the bindings of a command that can fail give it. A failure the operator can mend by hand
 * also carries the exact command to run, as `remedy`; a failure the page treats apart carries its `kind`, which
 * the page branches on instead of the text; a refusal of one setting (`setting_refused`) names its `key`.
 */
export type Result<T> = { status: 'ok'; data: T } | { status: 'error'; error: string; remedy?: string; kind?: FailureKind; key?: string };

/** A command's failure that came with the command line that mends it, or with its kind; it reads as its text. */
export class RemedyFailure {
  constructor(
    readonly text: string,
    readonly remedy: string | undefined,
    readonly kind?: FailureKind,
    readonly key?: string,
  ) {}

  toString(): string {
    return this.text;
  }
}

const failureKinds: readonly string[] = ['release_not_published', 'setting_refused'] satisfies readonly FailureKind[];

// The failure value of a refused call: the back end's text, or its text with a remedy or a kind (a kind this page
// does not know is left out: the failure then reads as a plain one).
function failureOf(value: unknown): unknown {
  const failure = value as { error?: unknown; remedy?: unknown; kind?: unknown; key?: unknown } | null;
  if (typeof failure !== 'object' || failure === null || typeof failure.error !== 'string') return value;
  const remedy = typeof failure.remedy === 'string' ? failure.remedy : undefined;
  const kind = typeof failure.kind === 'string' && failureKinds.includes(failure.kind) ? (failure.kind as FailureKind) : undefined;
  if (remedy === undefined && kind === undefined) return failure.error;
  // The key belongs to its kind: without a kind this page knows, it means nothing.
  const key = kind !== undefined && typeof failure.key === 'string' ? failure.key : undefined;
  return new RemedyFailure(failure.error, remedy, kind, key);
}

/** Why the shell gives this page no session: a spent or unknown launch address, or a token it does not know. */
export type SessionRefusalKind = 'launch_address_spent' | 'no_session';

/** The shell's refusal of this page's credential: its own sentence and the kind the page branches on. */
export type SessionRefusal = { kind: SessionRefusalKind; text: string };

const refusalKinds: readonly string[] = ['launch_address_spent', 'no_session'] satisfies readonly SessionRefusalKind[];

// The shell's refusal in an answer's body, when it is one.
function refusalOf(value: unknown): SessionRefusal | null {
  const body = value as { error?: unknown; kind?: unknown } | null;
  if (typeof body !== 'object' || body === null || typeof body.error !== 'string') return null;
  if (typeof body.kind !== 'string' || !refusalKinds.includes(body.kind)) return null;
  return { kind: body.kind as SessionRefusalKind, text: body.error };
}

/** The invocation itself failed (no answer from the back end), as opposed to a command's failure text. */
export class BridgeError extends Error {
  constructor(
    message: string,
    readonly refusal?: SessionRefusal,
  ) {
    super(message);
    this.name = 'BridgeError';
  }
}

/** The header of a command's answer: "failed" when its body is the failure value, not the result. */
export const outcomeHeader = 'X-Hostwarden-Outcome';

type Message =
  | { kind: 'hello'; client: number }
  | { kind: 'channel'; id: number; message: unknown }
  | { kind: 'event'; event: string; id: number; payload: unknown };

/**
 * The event the shell sends, to no listener in particular, when this page's queue overflowed: `missed` messages
 * (events and channel messages) never arrived, so what the page shows may be stale.
 */
export const laggedEvent = 'hostwarden://lagged';

/**
 * The payload of the lag notice. A page whose socket closed and opened again gets one too, with `missed` 0 and
 * `reconnected` set: what was sent while it had no socket is unknown, and lost.
 */
export type Lagged = { missed: number; reconnected?: boolean };

/** Where the page keeps its session token. */
export const tokenStorageKey = 'hostwarden.token';

/** What a call answers when the page has no session (the shell's own text for its 401). */
export const noSessionText =
  'This page has no Hostwarden session. Open the address Hostwarden printed, or start Hostwarden again for a new one.';

const noSession: SessionRefusal = { kind: 'no_session', text: noSessionText };

const channelHandlers = new Map<number, (message: unknown) => void>();
const eventHandlers = new Map<number, (payload: unknown) => void>();
const lagHandlers = new Set<(lagged: Lagged) => void>();
let connection: Promise<number> | null = null;
let session: Promise<string> | null = null;
let nextChannelId = 1;
// The client number of the open socket, 0 while none is open.
let greetedClient = 0;
// Whether a socket of this page was ever greeted: a later greeting is a reconnection.
let greetedOnce = false;
// Set once the launch key left the address for the trade, before the token is stored.
let tradingKey = false;
// Set when the shell refused this page's key or token: no call is sent until a new address is opened here.
let refusal: SessionRefusal | null = null;
const sessionListeners = new Set<() => void>();

function setRefusal(next: SessionRefusal | null): void {
  refusal = next;
  sessionListeners.forEach((listener) => listener());
}

/**
 * Why this page holds no session, or null while it has one (or is getting one). A page opened on the bare address
 * has none; a refused key or token is the shell's own sentence.
 */
export function sessionRefusal(): SessionRefusal | null {
  return refusal ?? (hasShell() ? null : noSession);
}

/** Calls `listener` whenever `sessionRefusal()` may have changed; answers the unsubscribe. */
export function onSessionChange(listener: () => void): () => void {
  sessionListeners.add(listener);
  return () => sessionListeners.delete(listener);
}

/** Routes one message of the socket; exported for tests. */
export function deliver(message: Message): void {
  if (message.kind === 'channel') channelHandlers.get(message.id)?.(message.message);
  else if (message.kind === 'event' && message.event === laggedEvent) {
    const missed = (message.payload as Partial<Lagged> | null)?.missed;
    if (typeof missed === 'number') lagHandlers.forEach((handler) => handler({ missed }));
  } else if (message.kind === 'event') eventHandlers.get(message.id)?.(message.payload);
}

/**
 * Calls the handler each time the shell reports that this page missed messages (a feature's answer is to
 * invalidate its queries). Resolves with the function that stops it. Opens the socket, since the notice travels
 * on it.
 */
export async function onLagged(handler: (lagged: Lagged) => void): Promise<() => void> {
  lagHandlers.add(handler);
  try {
    await connect();
  } catch (error) {
    lagHandlers.delete(handler);
    throw error;
  }
  return () => {
    lagHandlers.delete(handler);
  };
}

// The one-time key of the launch address, when this page was opened with one.
function launchKey(): string | null {
  const match = /^#key=([0-9a-f]{64})$/.exec(location.hash);
  return match ? match[1] : null;
}

async function tradeKey(key: string): Promise<string> {
  const response = await fetch('/ipc/session', { method: 'POST', credentials: 'omit', headers: { 'X-Hostwarden-Key': key } });
  const value: unknown = await response.json().catch(() => null);
  const token = (value as { token?: unknown } | null)?.token;
  if (response.status === 200 && typeof token === 'string') return token;
  const refused = refusalOf(value);
  throw new BridgeError(refused?.text ?? `Hostwarden refused the launch address with status ${response.status}.`, refused ?? undefined);
}

// Trades the key (which leaves the address and the history first) for this page's session token.
async function tradeLaunchKey(key: string): Promise<string> {
  tradingKey = true;
  history.replaceState(history.state, '', `${location.pathname}${location.search}`);
  try {
    const token = await tradeKey(key);
    sessionStorage.setItem(tokenStorageKey, token);
    // A page that was refused, or had no session, has one now.
    setRefusal(null);
    return token;
  } catch (error) {
    // A spent key (the tab was reloaded from history, say) still leaves a session this tab holds.
    const kept = sessionStorage.getItem(tokenStorageKey);
    if (kept) return kept;
    if (error instanceof BridgeError && error.refusal) setRefusal(error.refusal);
    throw error;
  }
}

function keepSession(pending: Promise<string>): Promise<string> {
  session = pending;
  pending.catch(() => {
    if (session === pending) session = null; // The next call looks again.
  });
  return pending;
}

// This page's session token: traded for the launch key in the address, or the one this tab or window already
// holds. Once the shell refused the page, calls fail with its sentence without being sent.
function sessionToken(): Promise<string> {
  if (session) return session;
  if (refusal) return Promise.reject(new BridgeError(refusal.text, refusal));
  const key = launchKey();
  if (key) return keepSession(tradeLaunchKey(key));
  const kept = sessionStorage.getItem(tokenStorageKey);
  return keepSession(kept ? Promise.resolve(kept) : Promise.reject(new BridgeError(noSessionText, noSession)));
}

/**
 * A new launch address opened in this tab changes only the fragment, so the browser keeps the document: its key
 * is traded here, and a page that had no session (or a refused one) signs in without a reload.
 */
export function followLaunchAddresses(): void {
  addEventListener('hashchange', () => {
    const key = launchKey();
    if (key) void keepSession(tradeLaunchKey(key)).catch(() => {});
  });
}

// A call's token the shell does not know (it was started again since): the tab holds no session any more.
function loseSession(token: string, refused: SessionRefusal): void {
  if (sessionStorage.getItem(tokenStorageKey) !== token) return; // A newer session took its place meanwhile.
  sessionStorage.removeItem(tokenStorageKey);
  session = null;
  setRefusal(refused);
}

// The client number that the shell gave this page's socket; calls name it so channels reach this page.
function connect(): Promise<number> {
  if (connection) return connection;
  connection = sessionToken().then((token) => openSocket(token));
  connection.catch(() => {
    connection = null;
  });
  return connection;
}

// Who is told when an open event connection ends (the program closing ends it).
const closedListeners = new Set<() => void>();

/** Calls `listener` each time an opened event connection to the program ends; answers the unsubscribe. */
export function onEventConnectionClosed(listener: () => void): () => void {
  closedListeners.add(listener);
  return () => closedListeners.delete(listener);
}

/** Whether the program answers a new event connection now. */
export function programReachable(): Promise<boolean> {
  return connect().then(
    () => true,
    () => false,
  );
}

function openSocket(token: string): Promise<number> {
  return new Promise<number>((resolve, reject) => {
    const socket = new WebSocket(`${location.protocol === 'https:' ? 'wss' : 'ws'}://${location.host}/ipc/ws`, [
      'hostwarden',
      `hostwarden.token.${token}`,
    ]);
    let greeted = false;
    socket.onmessage = (event) => {
      let message: Message;
      try {
        message = JSON.parse(String(event.data)) as Message;
      } catch {
        return;
      }
      if (message.kind === 'hello') {
        greeted = true;
        greetedClient = message.client;
        resolve(message.client);
        // Nothing reached this page while it had no socket: it must ask again for what it shows.
        if (greetedOnce) lagHandlers.forEach((handler) => handler({ missed: 0, reconnected: true }));
        greetedOnce = true;
      } else deliver(message);
    };
    socket.onclose = () => {
      connection = null; // The next call reconnects.
      greetedClient = 0;
      if (!greeted) reject(new BridgeError('The event connection to Hostwarden could not be opened.'));
      else for (const listener of [...closedListeners]) listener();
    };
  });
}

/**
 * Whether this page runs inside Hostwarden's shell: it holds a session or the launch key to trade for one. A page
 * outside it (a bare development server, say) starts no event stream and listens to no window event.
 */
export function hasShell(): boolean {
  try {
    return tradingKey || launchKey() !== null || sessionStorage.getItem(tokenStorageKey) !== null;
  } catch {
    return false;
  }
}

/** Where the desktop window's start-up script marks the page; a browser tab on the headless address has no mark. */
export const desktopMarkKey = 'hostwarden.desktop';

/** Whether the page is the desktop window (with native dialogs), not a browser tab on the headless address. */
export function isDesktopShell(): boolean {
  try {
    return sessionStorage.getItem(desktopMarkKey) === '1';
  } catch {
    return false;
  }
}

/**
 * Calls a back-end command. Resolves with its result; rejects with the back end's failure value (a string, or a
 * RemedyFailure) or with a BridgeError when no answer came. With a schema the result is parsed, never trusted.
 */
export async function invoke<T>(command: string, args?: Record<string, unknown>, schema?: ZodType<T>): Promise<T> {
  const token = await sessionToken();
  // Only channels and window-event listeners are bound to this page's socket; other calls need not wait for it
  // to open (it opens meanwhile, for the stream).
  let client = 0;
  if (command.startsWith('plugin:event|') || Object.values(args ?? {}).some((value) => value instanceof Channel)) {
    try {
      client = await connect();
    } catch {
      // The call goes without; the back end answers why it cannot bind a channel or a listener.
    }
  } else {
    client = greetedClient;
    connect().catch(() => {});
  }
  let response: Response;
  try {
    response = await fetch(`/ipc/${encodeURIComponent(command)}`, {
      method: 'POST',
      credentials: 'omit',
      headers: { 'Content-Type': 'application/json', 'X-Hostwarden-Client': String(client), 'X-Hostwarden-Token': token },
      body: JSON.stringify(args ?? {}),
    });
  } catch (error) {
    throw new BridgeError(`Hostwarden did not answer ${command}: ${String(error)}`);
  }
  const text = await response.text();
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    throw new BridgeError(`Hostwarden answered ${command} with status ${response.status} and no JSON.`);
  }
  // A command's failure is an answer too (200, so the browser logs no failed resource): the header tells it apart.
  if (response.status === 200) {
    if (response.headers.get(outcomeHeader) === 'failed') throw failureOf(value);
    return schema ? schema.parse(value) : (value as T);
  }
  const refused = refusalOf(value);
  if (response.status === 401 && refused?.kind === 'no_session') loseSession(token, refused);
  if (refused) throw new BridgeError(refused.text, refused);
  if (typeof value === 'string') throw new BridgeError(value);
  throw new BridgeError(`Hostwarden refused ${command} with status ${response.status}.`);
}

/** Turns a command's failure text into the error envelope; a failure of the invocation itself is passed on. */
export async function wrapResult<T>(call: Promise<T>): Promise<Result<T>> {
  try {
    return { status: 'ok', data: await call };
  } catch (error) {
    if (typeof error === 'string') return { status: 'error', error };
    if (error instanceof RemedyFailure)
      return {
        status: 'error',
        error: error.text,
        ...(error.remedy !== undefined && { remedy: error.remedy }),
        ...(error.kind && { kind: error.kind }),
        ...(error.key !== undefined && { key: error.key }),
      };
    throw error;
  }
}

/** A channel the back end sends messages on; passed to a command as an argument. */
export class Channel<T> {
  readonly id: number;
  onmessage: (message: T) => void;

  constructor(onmessage: (message: T) => void = () => {}) {
    this.id = nextChannelId++;
    this.onmessage = onmessage;
    channelHandlers.set(this.id, (message) => this.onmessage(message as T));
  }

  close(): void {
    channelHandlers.delete(this.id);
  }

  toJSON(): string {
    return `__CHANNEL__:${this.id}`;
  }
}

/** Listens to a typed window event; resolves with the function that stops listening. */
export async function listen<T>(event: string, handler: (payload: T) => void, schema?: ZodType<T>): Promise<() => Promise<void>> {
  await connect();
  const id = await invoke<number>('plugin:event|listen', { event });
  eventHandlers.set(id, (payload) => handler(schema ? schema.parse(payload) : (payload as T)));
  return async () => {
    eventHandlers.delete(id);
    await invoke<null>('plugin:event|unlisten', { event, eventId: id });
  };
}

/** The options of the shell's native open dialog. */
export type OpenDialogOptions = {
  directory?: boolean;
  multiple?: boolean;
  defaultPath?: string;
  title?: string;
  filters?: { name: string; extensions: string[] }[];
};

/**
 * Opens a web or mail link in the system's browser or mail program (the desktop window only: a tab opens links
 * itself). `link_open` is an application command, so the window's fixed shell grants need no opener.
 */
export function openLink(url: string): Promise<null> {
  return invoke<null>('link_open', { url });
}

/** The native open dialog; null when cancelled (and always in a browser tab, which has none). */
export function openDialog(options: OpenDialogOptions): Promise<string | string[] | null> {
  return invoke<string | string[] | null>('plugin:dialog|open', { options });
}
