// Sends an action to several instances 300 ms apart, the first at once; the caller may cancel the rest.
export const staggerMs = 300;

export function staggered(ids: readonly string[], action: (id: string) => void): ReturnType<typeof setTimeout>[] {
  return ids.map((id, index) => setTimeout(() => action(id), index * staggerMs));
}
