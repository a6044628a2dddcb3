// The one toast function of the front end (placement and look are the toaster's, in the frame).
import type { ReactNode } from 'react';
import { toast as sonner } from 'sonner';
import { errorText } from './result';

export type ToastKind = 'success' | 'info' | 'warning' | 'destructive';

export type ToastOptions = {
  description?: ReactNode;
  action?: { label: string; onClick: () => void };
  cancel?: { label: string; onClick?: () => void };
  id?: string;
  duration?: number;
  /**
   * The toast carries a fix: a back-end failure, whose sentence names what to change (a folder, a value), or a
   * command to paste. It stays, with a close button, until the operator dismisses it; reading and acting on it
   * takes longer than a short notice's time.
   */
  fix?: boolean;
};

export function toast(kind: ToastKind, message: string, options: ToastOptions = {}): string | number {
  const { action, cancel, fix, ...rest } = options;
  const shaped = {
    ...rest,
    ...(fix && { duration: rest.duration ?? Infinity, closeButton: true }),
    action: action && { label: action.label, onClick: () => action.onClick() },
    cancel: cancel && { label: cancel.label, onClick: () => cancel.onClick?.() },
  };
  const show = kind === 'destructive' ? sonner.error : sonner[kind];
  return show(message, shaped);
}

export function dismissToast(id: string): void {
  sonner.dismiss(id);
}

/** The error toast of a back-end failure: its text (or `fallback` when it has none), staying until dismissed. */
export function failureToast(error: unknown, fallback = '', options: Omit<ToastOptions, 'fix'> = {}): void {
  toast('destructive', errorText(error) || fallback, { ...options, fix: true });
}

/** A destructive toast with the error's message (or the value as text), kept until dismissed. */
export function describeError(error: unknown): void {
  failureToast(error);
}
