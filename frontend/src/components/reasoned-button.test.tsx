import { render, screen } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { ReasonedButton } from './reasoned-button';

describe('a button with a reason', () => {
  it.each<[string, boolean, string | undefined, string]>([
    ['disabled with a reason', true, 'Stop the server first', 'Stop the server first'],
    ['enabled with a reason', false, 'Stop the server first', ''],
    ['disabled without a reason', true, undefined, ''],
  ])('%s', (_what, disabled, reason, description) => {
    render(
      <ReasonedButton disabled={disabled} reason={reason}>
        Install
      </ReasonedButton>,
    );
    const button = screen.getByRole('button', { name: 'Install', description });
    expect(button.getAttribute('title')).toBe(description || null);
    if (description) expect(document.getElementById(button.getAttribute('aria-describedby') ?? '')?.textContent).toBe(description);
  });

  it('keeps a description it was given beside the reason', () => {
    render(
      <>
        <p id="note">Needs a restart.</p>
        <ReasonedButton disabled reason="Stop the server first" aria-describedby="note">
          Install
        </ReasonedButton>
      </>,
    );
    expect(screen.getByRole('button', { name: 'Install', description: 'Needs a restart. Stop the server first' })).toBeTruthy();
  });
});
