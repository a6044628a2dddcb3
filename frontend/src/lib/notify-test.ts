// The answer of a test notification, as its toast: a success only when a line was sent.
import { toast } from './toast';

/** `notify_test`'s answer when app.json configures no channel: nothing was sent. */
export const noChannelAnswer = 'no notification channel is configured';

export const nothingSentText =
  'Nothing was sent: no notification channel is configured. Enter a Discord webhook URL in App settings and switch Notifications enabled on.';

export function toastTestAnswer(answer: string): void {
  if (answer === noChannelAnswer) toast('warning', nothingSentText);
  else toast('success', answer);
}
