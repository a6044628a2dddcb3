// The add dialog: a preset fills cron and action; "Custom" unlocks them.
import * as Dialog from '@radix-ui/react-dialog';
import { useEffect, useState } from 'react';
import { Label, TextInput } from '../../components/controls';
import type { ScheduledTaskDto } from '../../lib/types.gen';
import { newTask, presets, taskActions, validateTask, type TaskForm } from './rules';
import { useFocusReturn } from '../../components/focus-return';

const first = presets[0] as { cron: string; action: string };
const blank = (): TaskForm => ({ cron: first.cron, action: first.action, message: '' });

export function AddTaskDialog({ open, onOpenChange, onAdd }: { open: boolean; onOpenChange: (open: boolean) => void; onAdd: (task: ScheduledTaskDto) => void }) {
  const returnFocus = useFocusReturn(open);
  const [preset, setPreset] = useState(0);
  const [form, setForm] = useState<TaskForm>(blank);
  const [errors, setErrors] = useState<Partial<Record<keyof TaskForm, string>>>({});
  useEffect(() => {
    if (!open) return;
    setPreset(0);
    setForm(blank());
    setErrors({});
  }, [open]);
  const custom = presets[preset].label === 'Custom';
  const choose = (index: number) => {
    setPreset(index);
    const chosen = presets[index];
    if ('cron' in chosen) {
      const next = { ...form, cron: chosen.cron, action: chosen.action };
      setForm(next);
      const { cron, action } = validateTask(next);
      setErrors((e) => ({ ...e, cron, action }));
    }
  };
  const submit = () => {
    const found = validateTask(form);
    setErrors(found);
    if (Object.keys(found).length > 0) return;
    onAdd(newTask(form));
    onOpenChange(false);
  };
  return (
    <Dialog.Root open={open} onOpenChange={onOpenChange}>
      <Dialog.Portal>
        <Dialog.Overlay className="dialog-overlay" />
        <Dialog.Content onCloseAutoFocus={returnFocus} className="dialog" data-testid="add-task-dialog">
          <Dialog.Title className="dialog-title">Add scheduled task</Dialog.Title>
          <Dialog.Description className="muted">Cron runs in UTC.</Dialog.Description>
          <div className="dialog-body">
            <span className="label">Preset</span>
            <div className="preset-row">
              {presets.map((p, index) => (
                <button key={p.label} type="button" className={index === preset ? 'btn btn-small btn-selected' : 'btn btn-small'} aria-pressed={index === preset} onClick={() => choose(index)}>
                  {p.label}
                </button>
              ))}
            </div>
            <div className="field">
              <Label htmlFor="task-cron">Cron</Label>
              <TextInput id="task-cron" className="mono" value={form.cron} readOnly={!custom} onChange={(e) => setForm({ ...form, cron: e.target.value })} />
              <p className="muted small">UTC</p>
              {errors.cron && <p className="field-error">{errors.cron}</p>}
            </div>
            <div className="field">
              <Label htmlFor="task-action">Action</Label>
              <select id="task-action" className="input" value={form.action} disabled={!custom} onChange={(e) => setForm({ ...form, action: e.target.value })}>
                {taskActions.map((action) => (
                  <option key={action} value={action}>
                    {action}
                  </option>
                ))}
              </select>
              {errors.action && <p className="field-error">{errors.action}</p>}
            </div>
            {form.action === 'Announce' && (
              <div className="field">
                <Label htmlFor="task-message">Message</Label>
                <TextInput id="task-message" placeholder="Message shown to players…" value={form.message} onChange={(e) => setForm({ ...form, message: e.target.value })} />
                {errors.message && <p className="field-error">{errors.message}</p>}
              </div>
            )}
          </div>
          <div className="dialog-actions">
            <Dialog.Close className="btn">Cancel</Dialog.Close>
            <button className="btn btn-primary" onClick={submit}>
              Add
            </button>
          </div>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
