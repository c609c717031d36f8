// The error value of a failed command: a MailError object from the back end,
// a plain text from the shell, or anything else that was thrown.

export function isMailError(value) {
  return (
    value !== null &&
    typeof value === "object" &&
    "code" in value &&
    "message" in value &&
    "recommended_action" in value
  );
}

// The one text shown for a failure; codes, hints and ids are never displayed.
export function errorText(error) {
  if (isMailError(error)) return String(error.message);
  if (error instanceof Error) return error.message;
  if (error !== null && typeof error === "object" && typeof error.message === "string") return error.message;
  return String(error);
}
