// One catalog key: its control by value type, the modified mark, the two resets and its advice.
import { RotateCcw, Undo2 } from 'lucide-react';
import { TextInput, Toggle } from '../../components/controls';
import type { CatalogEntryRow } from '../../lib/types.gen';

type Props = { entry: CatalogEntryRow; value: string; loaded: string; error?: string; onChange: (value: string) => void };

/** The id of the sentence under a setting's row, which its control names as its description. */
export const settingErrorId = (key: string) => `setting-error-${key}`;

function Control({ entry, value, error, onChange }: Props) {
  const label = entry.key;
  // A field whose value is refused or advised against says so to assistive technology, and points at the sentence.
  const marked = error ? { 'aria-invalid': true, 'aria-describedby': settingErrorId(entry.key) } : {};
  if (entry.choices && entry.choices.length > 0)
    return (
      <select className="input" aria-label={label} value={value} onChange={(e) => onChange(e.target.value)} {...marked}>
        {value === '' && <option value="">Choose…</option>}
        {!entry.choices.includes(value) && value !== '' && <option value={value}>{value}</option>}
        {entry.choices.map((choice) => (
          <option key={choice} value={choice}>
            {choice}
          </option>
        ))}
      </select>
    );
  if (entry.value_type === 'bool') return <Toggle label={label} checked={value === 'True'} onChange={(on) => onChange(on ? 'True' : 'False')} />;
  if (entry.value_type === 'int' || entry.value_type === 'float')
    return (
      <TextInput
        type="number"
        aria-label={label}
        step={entry.value_type === 'int' ? 1 : 'any'}
        min={entry.range?.min ?? undefined}
        max={entry.range?.max ?? undefined}
        value={value}
        onChange={(e) => onChange(e.target.value)}
        {...marked}
      />
    );
  return <TextInput aria-label={label} value={value} onChange={(e) => onChange(e.target.value)} {...marked} />;
}

export function SettingRow(props: Props) {
  const { entry, value, loaded, error, onChange } = props;
  const modified = value !== loaded;
  return (
    <div className={error ? 'server-setting-row server-setting-refused' : 'server-setting-row'} data-testid={`setting-${entry.key}`}>
      <div className="server-setting-label">
        <div>
          {modified && <span className="modified-dot" role="img" aria-label="modified" />}
          <span>{entry.key}</span>
          {!entry.verified && (
            <span className="badge" title="Not yet confirmed against a live server" aria-describedby="unverified-note">
              unverified
            </span>
          )}
        </div>
        <div className="mono small muted">
          {entry.key}
          {modified && ` · was ${loaded}`}
        </div>
        {entry.help && <div className="small muted">{entry.help}</div>}
      </div>
      <div className="server-setting-control">
        <Control {...props} />
        <div className="server-setting-resets">
          <button className="icon-button" title={`Reset to loaded value (${loaded})`} aria-label={`Reset ${entry.key} to loaded value`} onClick={() => onChange(loaded)}>
            <Undo2 size={13} aria-hidden />
          </button>
          <button className="icon-button" title={`Reset to default (${entry.default})`} aria-label={`Reset ${entry.key} to default`} onClick={() => onChange(entry.default)}>
            <RotateCcw size={13} aria-hidden />
          </button>
        </div>
      </div>
      {error && (
        <p className="text-error small server-setting-error" id={settingErrorId(entry.key)}>
          {error}
        </p>
      )}
    </div>
  );
}
