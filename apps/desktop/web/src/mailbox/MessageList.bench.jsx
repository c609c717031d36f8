// Render time of a full message list (500 rows, the listing cap) in happy-dom.
import { bench, describe } from "vitest";
import { cleanup, render } from "@testing-library/react";
import MessageList from "./MessageList.jsx";

const now = Math.floor(Date.now() / 1000);
const messages = Array.from({ length: 500 }, (_, index) => ({
  uid: 10_000 - index,
  uid_validity: 1,
  from: `Sender ${index} <sender${index}@example.org>`,
  subject: `Subject line number ${index} with a few more words in it`,
  date_unix: now - index * 3600,
  seen: index % 3 !== 0,
  flagged: index % 7 === 0,
  answered: false,
  has_attachments: index % 5 === 0,
  unreadable: false,
}));
const none = new Set();
const noop = () => {};

describe("message list", () => {
  bench(
    "render 500 rows",
    () => {
      render(
        <MessageList
          messages={messages}
          selectedUid={null}
          selectedUids={none}
          onSelect={noop}
          onToggle={noop}
          loading={false}
        />,
      );
      cleanup();
    },
    { iterations: 20, warmupIterations: 3 },
  );

  bench(
    "render 500 rows, then tick one",
    () => {
      const view = render(
        <MessageList messages={messages} selectedUid={null} selectedUids={none} onSelect={noop} onToggle={noop} />,
      );
      view.rerender(
        <MessageList
          messages={messages}
          selectedUid={null}
          selectedUids={new Set([messages[250].uid])}
          onSelect={noop}
          onToggle={noop}
        />,
      );
      cleanup();
    },
    { iterations: 20, warmupIterations: 3 },
  );
});
