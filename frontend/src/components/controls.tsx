// The form controls every form shares.
import * as Dialog from '@radix-ui/react-dialog';
import * as Switch from '@radix-ui/react-switch';
import * as ToggleGroup from '@radix-ui/react-toggle-group';
import { X } from 'lucide-react';
import { forwardRef, type InputHTMLAttributes, type LabelHTMLAttributes, type ReactNode } from 'react';

export const TextInput = forwardRef<HTMLInputElement, InputHTMLAttributes<HTMLInputElement>>(function TextInput({ className, ...props }, ref) {
  return <input ref={ref} className={className ? `input ${className}` : 'input'} {...props} />;
});

export function Label(props: LabelHTMLAttributes<HTMLLabelElement>) {
  return <label className="label" {...props} />;
}

type ToggleOption<T extends string> = { value: T; label: string };

export function ChoiceGroup<T extends string>({ value, onChange, options, size = 'default', label }: { value: T; onChange: (value: T) => void; options: ToggleOption<T>[]; size?: 'default' | 'small' | 'pill'; label: string }) {
  return (
    <ToggleGroup.Root type="single" className={`toggle-group toggle-${size}`} value={value} aria-label={label} onValueChange={(next) => next && onChange(next as T)}>
      {options.map((option) => (
        <ToggleGroup.Item key={option.value} value={option.value} className="toggle-item">
          {option.label}
        </ToggleGroup.Item>
      ))}
    </ToggleGroup.Root>
  );
}

export function Toggle({ checked, onChange, size = 'default', label, disabled }: { checked: boolean; onChange: (checked: boolean) => void; size?: 'default' | 'small'; label: string; disabled?: boolean }) {
  return (
    <Switch.Root className={`switch switch-${size}`} checked={checked} onCheckedChange={onChange} aria-label={label} disabled={disabled}>
      <Switch.Thumb className="switch-thumb" />
    </Switch.Root>
  );
}

// A form field's validation message, under its field.
export function FieldError({ message }: { message?: string }) {
  return message ? <p className="field-error">{message}</p> : null;
}

// A failure the view cannot work around: its title, the back end's text verbatim, and Retry where asking again
// can help.
export function ErrorAlert({ title, children, onRetry }: { title: ReactNode; children?: ReactNode; onRetry?: () => void }) {
  return (
    <div className="alert alert-error" role="alert">
      <div className="alert-title">{title}</div>
      {children !== undefined && <div>{children}</div>}
      {onRetry && (
        <button className="btn btn-small" onClick={onRetry}>
          Retry
        </button>
      )}
    </div>
  );
}

/** The corner button that closes the dialog it stands in. */
export function DialogCloseButton() {
  return (
    <Dialog.Close asChild>
      <button className="btn btn-icon dialog-close" aria-label="Close">
        <X size={14} aria-hidden />
      </button>
    </Dialog.Close>
  );
}
