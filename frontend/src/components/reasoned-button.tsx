// A button that says why it is disabled. The reason is its accessible description, which keyboards and screen
// readers get, and its tooltip for the pointer; a title alone reaches neither.
import { forwardRef, useId, type ButtonHTMLAttributes } from 'react';

type Props = ButtonHTMLAttributes<HTMLButtonElement> & {
  /** Why the button is disabled; said only while it is. */
  reason?: string | null;
  /** False where a tooltip of the page's own already shows the reason to the pointer. */
  titled?: boolean;
};

export const ReasonedButton = forwardRef<HTMLButtonElement, Props>(function ReasonedButton({ reason, titled = true, disabled, title, 'aria-describedby': describedBy, type = 'button', ...rest }, ref) {
  const id = useId();
  const explained = disabled && reason ? reason : null;
  const describers = [describedBy, explained ? id : undefined].filter(Boolean).join(' ');
  return (
    <>
      <button ref={ref} type={type} {...rest} disabled={disabled} title={(titled ? explained : null) ?? title} aria-describedby={describers || undefined} />
      {explained && (
        <span id={id} className="visually-hidden">
          {explained}
        </span>
      )}
    </>
  );
});
