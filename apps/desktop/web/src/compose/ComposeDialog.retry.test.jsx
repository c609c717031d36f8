import { describe, expect, it } from "vitest";
import { fireEvent, render, screen } from "@testing-library/react";
import ComposeDialog from "./ComposeDialog.jsx";
import { ACCOUNT, installFakeBridge } from "../test/fakeBridge.js";

describe("compose dialog after a send that waits in the outbox", () => {
  it("refuses a second Send while the outbox holds the message for recipients refused for now", async () => {
    const bridge = installFakeBridge({
      message_send: {
        data_accepted: false,
        sent_copy_saved: false,
        recipients: [{ recipient: "bob@example.net", accepted: false, code: 451, detail: "not now", retry_queued: true }],
        encryption: { body_encrypted: false, signature: "Absent" },
        warnings: [],
      },
    });
    render(<ComposeDialog accountId={ACCOUNT.id} initialTo="bob@example.net" initialSubject="Hi" />);
    fireEvent.click(screen.getByRole("button", { name: "Send" }));
    await screen.findByTestId("send-report");
    expect(screen.getByRole("button", { name: "Send" }).disabled).toBe(true);
    fireEvent.click(screen.getByRole("button", { name: "Send" }));
    expect(bridge.argsOf("message_send")).toHaveLength(1);
  });
});
