// The application settings form: its values from an answer, its rules, and the settings a save sends.
import { z } from 'zod';
import type { AppSettingsDto, ConsoleWindowModeDto } from '../../lib/types.gen';

export const webhookHosts = ['discord.com', 'discordapp.com', 'ptb.discord.com', 'canary.discord.com'] as const;
export const webhookText = `Must be an https Discord webhook URL (${webhookHosts.slice(0, -1).join(', ')}, or ${webhookHosts.at(-1)})`;
export const webhookPlaceholder = 'https://discord.com/api/webhooks/…';

export type SettingsForm = {
  launch_at_startup: boolean;
  auto_start_servers: boolean;
  console_window_mode: ConsoleWindowModeDto;
  discord_webhook_url: string;
  notifications_enabled: boolean;
  auto_update_check: boolean;
  beta_channel: boolean;
  backup_root: string;
  keep_last: string;
  metrics_retention_days: string;
  update_check_minutes: string;
  auto_firewall: boolean;
  crash_reports: boolean;
  analytics: boolean;
};

export function formValues(answer: AppSettingsDto): SettingsForm {
  return {
    launch_at_startup: answer.launch_at_startup ?? false,
    auto_start_servers: answer.auto_start_servers ?? false,
    console_window_mode: answer.console_window_mode ?? 'hidden',
    discord_webhook_url: answer.discord_webhook_url ?? '',
    notifications_enabled: answer.notifications_enabled,
    auto_update_check: answer.auto_update_check ?? true,
    beta_channel: answer.beta_channel ?? false,
    backup_root: answer.backup_root ?? '',
    keep_last: String(answer.keep_last),
    metrics_retention_days: String(answer.metrics_retention_days),
    update_check_minutes: String(answer.update_check_minutes ?? 30),
    auto_firewall: answer.auto_firewall ?? true,
    crash_reports: answer.crash_reports ?? false,
    analytics: answer.analytics ?? false,
  };
}

const digits = /^\d+$/;

function whole(checks: [(n: number) => boolean, string][]) {
  return z.string().superRefine((raw, ctx) => {
    const text = raw.trim();
    if (!digits.test(text)) return void ctx.addIssue({ code: z.ZodIssueCode.custom, message: 'Must be a whole number' });
    const failed = checks.find(([ok]) => !ok(Number(text)));
    if (failed) ctx.addIssue({ code: z.ZodIssueCode.custom, message: failed[1] });
  });
}

export function isDiscordWebhook(text: string): boolean {
  try {
    const url = new URL(text);
    return url.protocol === 'https:' && (webhookHosts as readonly string[]).includes(url.hostname.toLowerCase());
  } catch {
    return false;
  }
}

export const settingsSchema = z.object({
  launch_at_startup: z.boolean(),
  auto_start_servers: z.boolean(),
  console_window_mode: z.enum(['hidden', 'minimised', 'normal']),
  discord_webhook_url: z.string().refine((raw) => raw.trim() === '' || isDiscordWebhook(raw.trim()), webhookText),
  notifications_enabled: z.boolean(),
  auto_update_check: z.boolean(),
  beta_channel: z.boolean(),
  backup_root: z.string(),
  keep_last: whole([[(n) => n >= 1, 'Must keep at least 1 backup']]),
  metrics_retention_days: whole([
    [(n) => n >= 1, 'Must be at least 1 day'],
    [(n) => n <= 365, 'Must be at most 365 days'],
  ]),
  update_check_minutes: whole([]),
  auto_firewall: z.boolean(),
  crash_reports: z.boolean(),
  analytics: z.boolean(),
});

export function settingsToSave(form: SettingsForm): AppSettingsDto {
  const webhook = form.discord_webhook_url.trim();
  const root = form.backup_root.trim();
  return {
    discord_webhook_url: webhook === '' ? null : webhook,
    notifications_enabled: form.notifications_enabled,
    backup_root: root === '' ? null : root,
    keep_last: Number(form.keep_last.trim()),
    metrics_retention_days: Number(form.metrics_retention_days.trim()),
    update_check_minutes: Number(form.update_check_minutes.trim()),
    auto_firewall: form.auto_firewall,
    beta_channel: form.beta_channel,
    auto_update_check: form.auto_update_check,
    crash_reports: form.crash_reports,
    analytics: form.analytics,
    launch_at_startup: form.launch_at_startup,
    auto_start_servers: form.auto_start_servers,
    console_window_mode: form.console_window_mode,
  };
}

export const unsavedText = (count: number) => `${count} unsaved change${count === 1 ? '' : 's'}`;
