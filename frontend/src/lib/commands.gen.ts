// Generated from the command catalogue (target hostwarden_bindings). Do not edit.
import { invoke } from './bridge';

export const commands = {
  /** The version of the running build. */
  appVersion: (): Promise<string> => invoke<string>('app_version'),
} as const;

export const commandNames = [
  'app_version',
] as const;
