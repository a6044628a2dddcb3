// The metric history of one instance.
import { commands } from '../../lib/commands.gen';
import { unwrap } from '../../lib/result';

export const metricsApi = {
  range: (id: string, fromMs: number, maxPoints: number) => unwrap(commands.metricsQueryRange(id, fromMs, null, maxPoints)),
};
