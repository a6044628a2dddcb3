// Form rules that forms of several features share.
import { z } from 'zod';

/** Trimmed digits within a range: one message, the first rule that fails. */
export function wholeNumberIn(min: number, max: number, rangeMessage: string) {
  return z
    .string()
    .transform((v) => v.trim())
    .superRefine((v, ctx) => {
      if (!/^\d+$/.test(v)) ctx.addIssue({ code: z.ZodIssueCode.custom, message: 'Must be a whole number' });
      else if (Number(v) < min || Number(v) > max) ctx.addIssue({ code: z.ZodIssueCode.custom, message: rangeMessage });
    });
}
