// The query cache the application mounts, tied to the toasts.
import { createQueryClient } from './query-client';
import { toast } from './toast';

export const queryClient = createQueryClient({ onQueryError: (message) => toast('destructive', message) });
