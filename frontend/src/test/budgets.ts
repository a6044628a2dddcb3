// The time budgets of the tests. A wait (findBy*, waitFor) may take as long as a loaded machine needs (CI shares
// it with other builds), so its budget is one only a real fault crosses. Vitest's own limit for a test lies well
// above it, so a wait that runs out fails with its own message (what it looked for, and the page as it was).
export const waitBudgetMs = 20_000;
export const testBudgetMs = 60_000;
