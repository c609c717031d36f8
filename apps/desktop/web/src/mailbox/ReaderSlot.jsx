// The place of the reader pane: it receives the open message's list row (or
// null) and shows the empty state until the reader itself is in place.
import { MailIcon } from "../ui/icons.jsx";

export default function ReaderSlot({ message }) {
  return (
    <div className="flex flex-1 flex-col items-center justify-center gap-2 text-sm text-ink-400">
      <MailIcon className="size-8 text-ink-700" />
      <p>{message ? message.subject || "(no subject)" : "Select a message to read it."}</p>
    </div>
  );
}
