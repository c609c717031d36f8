import { describe, expect, it, vi } from "vitest";
import { fireEvent, render, screen } from "@testing-library/react";
import AccountsDialog from "./AccountsDialog.jsx";
import AddAccountForm, { MISSING_SERVERS_TEXT } from "./AddAccountForm.jsx";
import { ACCOUNT, deferred, installFakeBridge, mailError } from "../test/fakeBridge.js";

const GMAIL = {
  label: "Google Workspace / Gmail",
  has_mailbox: true,
  imap_host: "imap.gmail.com",
  imap_port: 993,
  imap_tls: "implicit",
  smtp_host: "smtp.gmail.com",
  smtp_port: 465,
  smtp_tls: "implicit",
  credential_kind: "AppPassword",
  note: "Use an app password.",
};
const NO_MAILBOX = { ...GMAIL, label: "Sign-in only", has_mailbox: false, note: "No mailbox here." };

const field = (label) => screen.getByLabelText(label);
const type = (label, value) => fireEvent.change(field(label), { target: { value } });
const servers = () => ({
  imap: screen.getAllByLabelText("Server")[0].value,
  smtp: screen.getAllByLabelText("Server")[1].value,
  ports: screen.getAllByLabelText("Port").map((input) => input.value),
});

function presets(byDomain) {
  return ({ address }) => byDomain[address.split("@")[1]] ?? null;
}

describe("add-account form", () => {
  it("starts in the address field", () => {
    installFakeBridge({});
    render(<AddAccountForm onAdded={vi.fn()} />);
    expect(document.activeElement).toBe(field("Email address"));
  });

  it("fills from a preset with a mailbox and empties again for a domain without one", async () => {
    installFakeBridge({ provider_preset: presets({ "gmail.com": GMAIL }) });
    render(<AddAccountForm onAdded={vi.fn()} />);
    fireEvent.click(screen.getByRole("button", { name: "Server settings" }));
    type("Email address", "ada@gmail.com");
    expect((await screen.findByTestId("preset-line")).textContent).toBe(
      "Google Workspace / Gmail. Use an app password.",
    );
    await vi.waitFor(() => expect(servers()).toEqual({ imap: "imap.gmail.com", smtp: "smtp.gmail.com", ports: ["993", "465"] }));
    type("Email address", "ada@nowhere.example");
    await vi.waitFor(() => expect(screen.queryByTestId("preset-line")).toBeNull());
    expect(servers()).toEqual({ imap: "", smtp: "", ports: ["993", "465"] });
  });

  it("shows a preset without a mailbox as a warning and fills nothing", async () => {
    installFakeBridge({ provider_preset: NO_MAILBOX });
    render(<AddAccountForm onAdded={vi.fn()} />);
    fireEvent.click(screen.getByRole("button", { name: "Server settings" }));
    type("Email address", "ada@corp.example");
    const line = await screen.findByTestId("preset-line");
    expect(line.className).toContain("text-warn-500");
    expect(servers().imap).toBe("");
  });

  it("drops a preset answer for an address that changed meanwhile", async () => {
    const slow = deferred();
    installFakeBridge({ provider_preset: ({ address }) => (address === "a@gmail.com" ? slow.promise : null) });
    render(<AddAccountForm onAdded={vi.fn()} />);
    type("Email address", "a@gmail.com");
    type("Email address", "a@other.example");
    slow.resolve(GMAIL);
    await slow.promise;
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(screen.queryByTestId("preset-line")).toBeNull();
  });

  it("opens the server settings when a host is missing and sends nothing", async () => {
    const bridge = installFakeBridge({ provider_preset: null });
    render(<AddAccountForm onAdded={vi.fn()} />);
    type("Email address", "ada@nowhere.example");
    type("App password", "secret");
    fireEvent.submit(screen.getByRole("form", { name: "Add a mail account" }));
    expect((await screen.findByRole("alert")).textContent).toBe(MISSING_SERVERS_TEXT);
    expect(screen.getAllByLabelText("Server")).toHaveLength(2);
    expect(bridge.names()).not.toContain("account_add");
  });

  it("sends the set-up input and shows a refusal as text, keeping the fields", async () => {
    const bridge = installFakeBridge({
      provider_preset: presets({ "gmail.com": GMAIL }),
      account_add: () => Promise.reject(mailError("AuthenticationFailed", "The server refused the password.")),
    });
    const onAdded = vi.fn();
    render(<AddAccountForm onAdded={onAdded} />);
    type("Your name", " Ada ");
    type("Email address", "ada@gmail.com");
    type("App password", "app pass");
    await screen.findByTestId("preset-line");
    fireEvent.submit(screen.getByRole("form", { name: "Add a mail account" }));
    expect((await screen.findByRole("alert")).textContent).toBe("The server refused the password.");
    expect(bridge.argsOf("account_add")).toEqual([
      {
        input: {
          display_name: "Ada",
          email_address: "ada@gmail.com",
          imap_host: "imap.gmail.com",
          imap_port: 993,
          imap_tls: "implicit",
          smtp_host: "smtp.gmail.com",
          smtp_port: 465,
          smtp_tls: "implicit",
          username: "",
          password: "app pass",
        },
      },
    ]);
    expect(field("Email address").value).toBe("ada@gmail.com");
    expect(onAdded).not.toHaveBeenCalled();
    expect(screen.getByRole("button", { name: "Connect account" }).disabled).toBe(false);
  });
});

describe("accounts dialog", () => {
  it.each([
    [false, []],
    [true, [{ accountId: ACCOUNT.id }]],
  ])("asks before removing (OK: %s)", async (answer, removals) => {
    const bridge = installFakeBridge({ account_remove: null });
    const asked = vi.fn(() => answer);
    vi.stubGlobal("confirm", asked);
    const onChanged = vi.fn();
    render(<AccountsDialog accounts={[ACCOUNT]} onChanged={onChanged} onClose={vi.fn()} />);
    fireEvent.click(screen.getByRole("button", { name: "Remove ada@example.org" }));
    expect(asked).toHaveBeenCalledWith("Remove ada@example.org from this computer? Mail remains on the server.");
    await vi.waitFor(() => expect(onChanged).toHaveBeenCalledTimes(removals.length));
    expect(bridge.argsOf("account_remove")).toEqual(removals);
  });

  it("switches to the form and back", () => {
    installFakeBridge({});
    render(<AccountsDialog accounts={[ACCOUNT]} onChanged={vi.fn()} onClose={vi.fn()} />);
    fireEvent.click(screen.getByRole("button", { name: "Add account" }));
    expect(screen.getByRole("heading", { name: "Add a mail account" })).toBeTruthy();
    expect(document.activeElement).toBe(field("Email address"));
    fireEvent.click(screen.getByTitle("Close"));
    expect(screen.getByRole("heading", { name: "Mail accounts" })).toBeTruthy();
  });
});
