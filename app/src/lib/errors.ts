// Failures from the backend arrive as plain strings; anything else thrown is
// shown by its message.
export function errorText(err: unknown): string {
  if (typeof err === "string") return err;
  if (err instanceof Error) return err.message;
  return String(err);
}
