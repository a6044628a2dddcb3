// The stream's two commands.
import type { Channel } from '../../lib/bridge';
import { commands } from '../../lib/commands.gen';
import type { UiEvent } from '../../lib/types.gen';

export const eventsApi = {
  subscribe: (channel: Channel<UiEvent[]>) => commands.eventsSubscribe(channel),
  unsubscribe: (subscription: number) => commands.eventsUnsubscribe(subscription),
};
