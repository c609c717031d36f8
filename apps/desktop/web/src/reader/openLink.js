// Opening a link from a message: only an allowed scheme reaches the shell's
// opener; the webview itself never navigates.
import { openUrl } from "../lib/api.js";
import { errorText } from "../lib/errors.js";
import { BLOCKED_LINK_TEXT, safeLinkHref } from "./links.js";

// setNotice receives { text, failed } or null.
export async function openMessageLink(target, setNotice) {
  const href = safeLinkHref(target);
  if (!href) {
    setNotice({ text: BLOCKED_LINK_TEXT, failed: true });
    return;
  }
  try {
    await openUrl(href);
    setNotice(null);
  } catch (failure) {
    setNotice({ text: `Could not open the link: ${errorText(failure)}`, failed: true });
  }
}
