import { describe, expect, it, vi } from "vitest";
import { fireEvent, render, screen } from "@testing-library/react";
import KeysDialog, { COMPARE_HINT } from "./KeysDialog.jsx";
import { ACCOUNT, installFakeBridge, mailError } from "../test/fakeBridge.js";

const FINGERPRINT = "0123456789ABCDEF0123456789ABCDEF01234567";
const type = (label, value) => fireEvent.change(screen.getByLabelText(label), { target: { value } });

describe("keys dialog", () => {
  it("imports a key and shows its fingerprint to compare, leaving the fingerprint to verify empty", async () => {
    const bridge = installFakeBridge({ pgp_import_peer_key: { fingerprint: FINGERPRINT }, pgp_verify_peer_key: null });
    render(<KeysDialog accountId={ACCOUNT.id} onClose={vi.fn()} />);
    const verify = screen.getByRole("button", { name: "Verify" });
    type("Contact email", "bob@example.net");
    expect(verify.disabled).toBe(true);
    type("Public key block", "-----BEGIN PGP PUBLIC KEY BLOCK-----\n...");
    fireEvent.click(screen.getByRole("button", { name: "Import" }));
    expect(await screen.findByText(`Imported ${FINGERPRINT}`)).toBeTruthy();
    expect(screen.getByText(COMPARE_HINT)).toBeTruthy();
    // Nothing vouches for the key until the person enters the fingerprint they were given.
    expect(screen.getByLabelText("Fingerprint").value).toBe("");
    expect(verify.disabled).toBe(true);
    fireEvent.click(verify);
    expect(bridge.names()).toEqual(["pgp_import_peer_key"]);

    type("Fingerprint", "0123 4567 89ab cdef 0123  4567 89AB CDEF 0123 4567");
    fireEvent.click(verify);
    expect(await screen.findByText("Key verified")).toBeTruthy();
    expect(screen.queryByText(COMPARE_HINT)).toBeNull();
    expect(bridge.calls.map(({ cmd, args }) => [cmd, args])).toEqual([
      [
        "pgp_import_peer_key",
        { input: { account_id: ACCOUNT.id, address: "bob@example.net", public_key: "-----BEGIN PGP PUBLIC KEY BLOCK-----\n..." } },
      ],
      [
        "pgp_verify_peer_key",
        {
          input: {
            account_id: ACCOUNT.id,
            address: "bob@example.net",
            fingerprint: "0123 4567 89ab cdef 0123  4567 89AB CDEF 0123 4567",
          },
        },
      ],
    ]);
  });

  it("shows a refusal in the error box", async () => {
    installFakeBridge({
      pgp_verify_peer_key: () => Promise.reject(mailError("KeyMismatch", "the fingerprint does not match the key on record")),
    });
    render(<KeysDialog accountId={ACCOUNT.id} onClose={vi.fn()} />);
    type("Contact email", "bob@example.net");
    type("Fingerprint", "FFFF");
    fireEvent.click(screen.getByRole("button", { name: "Verify" }));
    expect((await screen.findByRole("alert")).textContent).toBe("the fingerprint does not match the key on record");
  });
});
