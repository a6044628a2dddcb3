// A path typed in or chosen with the desktop window's native picker (a browser tab has none).
import * as Tooltip from '@radix-ui/react-tooltip';
import { isDesktopShell, openDialog, type OpenDialogOptions } from '../lib/bridge';
import { ReasonedButton } from './reasoned-button';

export const noPickerText = 'The file picker is only available in the desktop app. Type the path instead.';

type Props = {
  value: string;
  onChange: (value: string) => void;
  directory?: boolean;
  filters?: OpenDialogOptions['filters'];
  title?: string;
  browseLabel?: string;
  placeholder?: string;
  id?: string;
  disabled?: boolean;
  autoFocus?: boolean;
};

export function PathField({ value, onChange, directory, filters, title, browseLabel = 'Browse', placeholder, id, disabled, autoFocus }: Props) {
  const desktop = isDesktopShell();
  const browse = async () => {
    try {
      const chosen = await openDialog({ directory: !!directory, multiple: false, filters, title, defaultPath: value.trim() ? value : undefined });
      if (typeof chosen === 'string') onChange(chosen);
    } catch {
      // A failed picker changes nothing.
    }
  };
  const button = (
    <ReasonedButton className="btn" disabled={!desktop || disabled} reason={desktop ? null : noPickerText} titled={false} onClick={browse}>
      {browseLabel}
    </ReasonedButton>
  );
  return (
    <div className="path-field">
      <input id={id} className="input" autoFocus={autoFocus} value={value} placeholder={placeholder} disabled={disabled} onChange={(event) => onChange(event.target.value)} />
      {desktop ? (
        button
      ) : (
        <Tooltip.Root>
          <Tooltip.Trigger asChild>
            <span tabIndex={0}>{button}</span>
          </Tooltip.Trigger>
          <Tooltip.Portal>
            <Tooltip.Content className="tooltip">{noPickerText}</Tooltip.Content>
          </Tooltip.Portal>
        </Tooltip.Root>
      )}
    </div>
  );
}
