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
};

export function toast(kind: ToastKind, message: string, options: ToastOptions = {}): string | number {
  const { action, cancel, ...rest } = options;
  const shaped = {
    ...rest,
    action: action && { label: action.label, onClick: () => action.onClick() },
    cancel: cancel && { label: cancel.label, onClick: () => cancel.onClick?.() },
  };
  const show = kind === 'destructive' ? sonner.error : sonner[kind];
  return show(message, shaped);
}

export function dismissToast(id: string): void {
  sonner.dismiss(id);
}

/** A destructive toast with the error's message (or the value as text). */
export function describeError(error: unknown): void {
  toast('destructive', errorText(error));
}
