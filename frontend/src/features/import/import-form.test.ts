import { describe, expect, it } from 'vitest';
import { adoptedText, importRequest, importSchema } from './import-form';

describe('the import form', () => {
  it('requires a path, lets the back end name the server when no name is given', () => {
    expect(importSchema.safeParse({ path: '  ', name: '', public_lobby: false }).error?.issues[0].message).toBe('Path is required');
    expect(importSchema.safeParse({ path: '/srv/pal', name: 'x'.repeat(33), public_lobby: false }).error?.issues[0].message).toBe('Name must be 32 characters or fewer');
    expect(importRequest({ path: ' /srv/pal ', name: '   ', public_lobby: true })).toEqual({ path: '/srv/pal', name: null, public_lobby: true });
    expect(importRequest({ path: '/srv/pal', name: ' Old ', public_lobby: false }).name).toBe('Old');
  });

  it('counts the adopted settings', () => {
    expect(adoptedText(1)).toBe('Adopted 1 setting from the existing install.');
    expect(adoptedText(0)).toBe('Adopted 0 settings from the existing install.');
  });
});
