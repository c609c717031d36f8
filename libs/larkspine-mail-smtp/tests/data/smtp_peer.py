"""A real SMTP submission server for the tests, on aiosmtpd.

Usage: smtp_peer.py MODE CERT KEY LOG [SIZE_LIMIT]
MODE is starttls, starttls-refused (STARTTLS answered 454), implicit or plain,
optionally followed by options, each after a comma: "login-only" (PLAIN not
offered), "v6" (listen on ::1), "port=N" (listen on port N instead of any free
one), "accept450" (the "t4NN-" recipients are accepted and the "d451-" data is taken), "smtputf8" (SMTPUTF8
announced; without it a command holding non-ASCII bytes is refused) and "lmtp=N"
(deliver each accepted message over LMTP on 127.0.0.1:N, to the recipients' local parts, answering the LMTP
server's refusal when it refuses; a local part that is not ASCII is only logged).
Prints the listening port on one line, then serves until stdin closes.
Users: "alice", "bob" and "carol", each with password "correct horse"; anything else gets 535.
Recipients choose their reply by local part: r550, r451, r450, and those that
begin "t421-", "t450-", "t451-", "t452-" (that code; after the 421 the server closes the connection, as
RFC 5321 has it) or "p550-" (a refusal for a recipient that also has a mailbox); others get 250. The data's reply: size552 (552 after the data), a recipient beginning "d451-" or
"d554-" (that code after the data, nothing delivered), "drop-" (delivered, then the connection is dropped
without a reply), "slow-" (the data's reply comes a tenth of a second late, so a session stays open long enough
to be seen beside another), "late-" (the data's reply comes two seconds late); a recipient beginning "laterc-" is
answered two seconds late. A sender local part bad553 or busy451 refuses MAIL.
Each transaction is appended to LOG as one JSON line, with the MAIL FROM parameters it was given.
"""
import asyncio
import base64
import hashlib
import json
import smtplib
import ssl
import sys
import warnings

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword

# The plaintext mode is loopback-only by design; its warning would only clutter test logs.
warnings.filterwarnings("ignore", message="Requiring AUTH while not requiring TLS")

USERS = {"alice": "correct horse", "bob": "correct horse", "carol": "correct horse"}


def authenticate(server, session, envelope, mechanism, auth_data):
    if isinstance(auth_data, LoginPassword):
        user = auth_data.login.decode()
        password = auth_data.password.decode()
        if USERS.get(user) == password:
            return AuthResult(success=True)
    return AuthResult(success=False, handled=False)


class Handler:
    def __init__(self, log_path, lmtp_port=0, accept450=False):
        self.log_path = log_path
        self.lmtp_port = lmtp_port
        self.accept450 = accept450

    def log(self, record):
        with open(self.log_path, "a", encoding="utf-8") as out:
            out.write(json.dumps(record) + "\n")

    async def handle_MAIL(self, server, session, envelope, address, options):
        local = address.split("@")[0]
        if local == "bad553":
            return "553 5.1.8 sender address rejected"
        if local == "busy451":
            return "451 4.3.0 try again later"
        envelope.mail_from = address
        envelope.mail_options.extend(options)
        return "250 OK"

    async def handle_RCPT(self, server, session, envelope, address, options):
        local = address.split("@")[0]
        if local == "r550":
            return "550 5.1.1 mailbox  \t unavailable "
        if local == "r451":
            return "451 4.2.0 mailbox busy"
        if local == "r450" or (local.startswith("t450-") and not self.accept450):
            return "450 4.2.1 mailbox unavailable, try again later"
        if local.startswith("t421-") and not self.accept450:
            # A server shutting down answers 421 and closes the channel.
            asyncio.get_running_loop().call_soon(server.transport.close)
            return "421 4.3.2 service shutting down, closing the connection"
        for code in ("451", "452"):
            if local.startswith("t" + code + "-") and not self.accept450:
                return code + " 4.3.2 not now, try again later"
        if local.startswith("laterc-"):
            await asyncio.sleep(2)
        if local.startswith("p550-"):
            return "550 5.7.1 recipient refused by policy"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_RSET(self, server, session, envelope):
        self.log({"event": "rset"})
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        content = envelope.original_content or b""
        record = {
            "event": "data",
            "mail_from": envelope.mail_from,
            "rcpt_tos": envelope.rcpt_tos,
            "mail_options": envelope.mail_options,
            "smtputf8": envelope.smtp_utf8,
            "size": len(content),
            "sha256": hashlib.sha256(content).hexdigest(),
            "tls": server.transport.get_extra_info("sslcontext") is not None,
        }
        if len(content) <= 65536:
            record["content_b64"] = base64.b64encode(content).decode()
        self.log(record)
        locals_ = [r.split("@")[0] for r in envelope.rcpt_tos]
        if any(local.startswith("slow-") for local in locals_):
            await asyncio.sleep(0.1)
        if any(local.startswith("late-") for local in locals_):
            await asyncio.sleep(2)
        if "size552" in locals_:
            return "552 5.3.4 message too big for this mailbox"
        if any(local.startswith("d451-") for local in locals_) and not self.accept450:
            return "451 4.3.0 cannot take the message now"
        if any(local.startswith("d554-") for local in locals_):
            return "554 5.6.0 message content refused"
        if any(local.startswith("drop-") for local in locals_):
            # The server holds the message, but the client never hears so.
            if self.lmtp_port:
                await asyncio.get_running_loop().run_in_executor(None, self.deliver, envelope.mail_from,
                                                                 envelope.rcpt_tos, content)
            server.transport.abort()
            return "250 2.0.0 delivered"
        if self.lmtp_port:
            return await asyncio.get_running_loop().run_in_executor(None, self.deliver, envelope.mail_from,
                                                                    envelope.rcpt_tos, content)
        return "250 2.0.0 queued"

    def deliver(self, mail_from, rcpt_tos, content):
        # One LMTP transaction per recipient: LMTP answers DATA once per
        # recipient, which smtplib does not read.
        for rcpt in rcpt_tos:
            if not rcpt.split("@")[0].isascii():
                # Dovecot's LMTP has no SMTPUTF8: such a recipient is only logged.
                continue
            try:
                with smtplib.LMTP("127.0.0.1", self.lmtp_port) as lmtp:
                    lmtp.sendmail(mail_from, [rcpt.split("@")[0]], content)
            except smtplib.SMTPRecipientsRefused:
                return "550 5.1.1 no such mailbox"
            except (smtplib.SMTPException, OSError):
                return "451 4.3.0 delivery failed"
        return "250 2.0.0 delivered"


class RefusingStartTls(SMTP):
    async def smtp_STARTTLS(self, arg):
        await self.push("454 4.7.0 TLS not available due to temporary reason")


async def main():
    mode, cert, key, log_path = sys.argv[1:5]
    mode, *options = mode.split(",")
    variant = next((o for o in options if o in ("login-only", "v6")), "")
    settings = dict(o.split("=", 1) for o in options if "=" in o)
    size_limit = int(sys.argv[5]) if len(sys.argv) > 5 else 0
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(cert, key)
    handler = Handler(log_path, int(settings.get("lmtp", "0")), "accept450" in options)

    def factory():
        common = dict(
            data_size_limit=size_limit or None,
            hostname="localhost",
            authenticator=authenticate,
            auth_required=True,
            auth_exclude_mechanism=["PLAIN"] if variant == "login-only" else None,
            enable_SMTPUTF8="smtputf8" in options,
        )
        if mode == "starttls":
            return SMTP(handler, tls_context=context, require_starttls=True, auth_require_tls=True, **common)
        if mode == "starttls-refused":
            return RefusingStartTls(handler, tls_context=context, auth_require_tls=True, **common)
        if mode == "implicit":
            return SMTP(handler, auth_require_tls=False, **common)
        return SMTP(handler, auth_require_tls=False, **common)

    loop = asyncio.get_running_loop()
    server = await loop.create_server(
        factory, host="::1" if variant == "v6" else "127.0.0.1", port=int(settings.get("port", "0")), ssl=context if mode == "implicit" else None)
    port = server.sockets[0].getsockname()[1]
    print(port, flush=True)
    stop = loop.create_future()
    loop.add_reader(sys.stdin.fileno(), lambda: stop.done() or stop.set_result(None))
    await stop
    server.close()


if __name__ == "__main__":
    asyncio.run(main())
