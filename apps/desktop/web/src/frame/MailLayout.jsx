// The main layout under the header: the folder column (hidden under 768 px),
// the message column and the reader pane, which takes the rest.
import { StatusBox } from "../ui/parts.jsx";

export default function MailLayout({ driftWarning, reader }) {
  return (
    <div className="flex min-h-0 flex-1">
      <aside aria-label="Folders" className="hidden w-52 shrink-0 flex-col border-r border-ink-800 bg-ink-900/60 md:flex" />
      <section aria-label="Messages" className="flex w-90 shrink-0 flex-col gap-2 border-r border-ink-800 p-3">
        {driftWarning && (
          <StatusBox tone="warn" role="status">
            {driftWarning}
          </StatusBox>
        )}
      </section>
      <main aria-label="Reader" className="flex min-w-0 flex-1 flex-col">
        {reader}
      </main>
    </div>
  );
}
