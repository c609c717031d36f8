#!/usr/bin/env bash
# Starts a throw-away mail server on loopback for trying the application: Dovecot
# for IMAP and an aiosmtpd server for SMTP, which delivers what it accepts into
# the demo mailbox over Dovecot's LMTP. The demo account holds a few messages
# (plain text, HTML with remote images, one with an attachment). Prints the
# settings to type into the add-account form, runs until Ctrl-C, then stops both
# servers and removes every file it made.
#
#   scripts/try-local-server.sh [IMAP port] [SMTP port]     (default 10143 10587)
set -euo pipefail

imap_port=${1:-10143}
smtp_port=${2:-10587}
user=demo
password="demo password"
address="demo@example.test"

for tool in /usr/sbin/dovecot /usr/bin/doveadm; do
  [ -x "$tool" ] || { echo "try-local-server: $tool is missing (apt-get install dovecot-imapd dovecot-lmtpd)" >&2; exit 1; }
done
/usr/bin/python3 -c "import aiosmtpd" 2>/dev/null ||
  { echo "try-local-server: aiosmtpd is missing (apt-get install python3-aiosmtpd)" >&2; exit 1; }

dir=$(mktemp -d /tmp/larkspine-try-XXXXXX)
chmod 755 "$dir"
dovecot_pid=""
smtp_pid=""
cleanup() {
  trap - EXIT INT TERM
  set +e
  # The Dovecot master stops its own children.
  for pid in $smtp_pid $dovecot_pid; do
    kill "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  rm -rf "$dir"
  echo
  echo "try-local-server: stopped; the demo mail is gone."
}
trap cleanup EXIT INT TERM

# Mail is owned by the dovecot user when run as root, else by the caller.
if [ "$(id -u)" -eq 0 ]; then
  mail_ids="uid=dovecot gid=dovecot"
else
  mail_ids="uid=$(id -u) gid=$(id -g)"
fi
mkdir -p "$dir/mail"
[ "$(id -u)" -eq 0 ] && chown dovecot:dovecot "$dir/mail"
printf '%s:{PLAIN}%s::::::\n' "$user" "$password" >"$dir/passwd"

cat >"$dir/dovecot.conf" <<EOF
base_dir = $dir/run
state_dir = $dir/state
log_path = $dir/dovecot.log
instance_name = $(basename "$dir")
listen = 127.0.0.1
protocols = imap lmtp
ssl = no
disable_plaintext_auth = no
auth_mechanisms = plain login
auth_failure_delay = 0
first_valid_uid = 100
mail_location = maildir:$dir/mail/%u
passdb {
  driver = passwd-file
  args = scheme=PLAIN $dir/passwd
}
userdb {
  driver = static
  args = $mail_ids home=$dir/mail/%u
}
namespace inbox {
  inbox = yes
  separator = /
  mailbox Sent {
    special_use = \\Sent
    auto = subscribe
  }
  mailbox Drafts {
    special_use = \\Drafts
    auto = subscribe
  }
  mailbox Trash {
    special_use = \\Trash
    auto = subscribe
  }
  mailbox Archive {
    special_use = \\Archive
    auto = subscribe
  }
  mailbox Junk {
    special_use = \\Junk
    auto = subscribe
  }
}
service imap-login {
  inet_listener imap {
    port = $imap_port
  }
  inet_listener imaps {
    port = 0
  }
}
service lmtp {
  unix_listener lmtp {
    mode = 0666
  }
}
service stats {
  unix_listener stats-writer {
    mode = 0666
  }
}
lmtp_save_to_detail_mailbox = no
EOF

/usr/sbin/dovecot -F -c "$dir/dovecot.conf" &
dovecot_pid=$!
for _ in $(seq 1 100); do
  [ -S "$dir/run/lmtp" ] && (exec 3<>"/dev/tcp/127.0.0.1/$imap_port") 2>/dev/null && break
  kill -0 "$dovecot_pid" 2>/dev/null || { cat "$dir/dovecot.log" >&2 2>/dev/null; exit 1; }
  sleep 0.1
done

doveadm_() { /usr/bin/doveadm -c "$dir/dovecot.conf" "$@"; }

# The seeded messages, oldest first (UIDs 1 to 4); their flags follow.
message_date() { date -R -d "$1"; }
boundary="larkspine-try-boundary"

doveadm_ save -u "$user" -m INBOX <<EOF
From: Grace Hopper <grace@example.test>
To: $address
Subject: Welcome to the demo mailbox
Date: $(message_date "9 days ago 10:15")
Message-ID: <welcome@example.test>
Content-Type: text/plain; charset=utf-8

Hello,

this mailbox lives on a Dovecot that runs on your own computer and is gone
when you stop the script. Try the search box, tick a few messages and use the
bar above the list, or write yourself a message: it arrives here.

Grace
EOF

doveadm_ save -u "$user" -m INBOX <<EOF
From: Newsletter <news@shop.example>
To: $address
Subject: Spring collection: 20% off everything
Date: $(message_date "2 days ago 08:00")
Message-ID: <spring@shop.example>
MIME-Version: 1.0
Content-Type: multipart/alternative; boundary="$boundary"

--$boundary
Content-Type: text/plain; charset=utf-8

Our spring collection is here. 20% off everything this week.

--$boundary
Content-Type: text/html; charset=utf-8

<html><body style="font-family: sans-serif">
<h1>Spring collection</h1>
<p><img src="https://tracker.shop.example/open.gif?id=4711" width="1" height="1" alt="">
<img src="https://images.shop.example/banner.jpg" alt="Banner" width="600"></p>
<p><b>20% off</b> everything this week. <a href="https://shop.example/spring">Shop now</a></p>
</body></html>

--$boundary--
EOF

doveadm_ save -u "$user" -m INBOX <<EOF
From: Ada Lovelace <ada@example.test>
To: $address
Subject: Notes for Thursday
Date: $(message_date "yesterday 17:40")
Message-ID: <notes@example.test>
MIME-Version: 1.0
Content-Type: multipart/mixed; boundary="$boundary"

--$boundary
Content-Type: text/plain; charset=utf-8

Here are my notes for Thursday; the table is attached.

Ada

--$boundary
Content-Type: text/csv; charset=utf-8; name="agenda.csv"
Content-Disposition: attachment; filename="agenda.csv"
Content-Transfer-Encoding: base64

$(printf 'time,topic\n09:00,Engines\n10:30,Notes G\n' | base64)
--$boundary--
EOF

doveadm_ save -u "$user" -m INBOX <<EOF
From: Margaret Hamilton <margaret@example.test>
To: $address
Subject: Re: Launch checklist
Date: $(message_date "today 07:55")
Message-ID: <checklist@example.test>
In-Reply-To: <checklist-0@example.test>
Content-Type: text/plain; charset=utf-8

All items are checked. See you at the launch.
EOF

# The welcome and the newsletter are read, the checklist starred and answered.
doveadm_ flags add -u "$user" '\Seen' mailbox INBOX uid 1:2
doveadm_ flags add -u "$user" '\Flagged \Answered' mailbox INBOX uid 4

# SMTP: AUTH over plaintext (loopback only), every accepted message delivered
# into the demo mailbox over Dovecot's LMTP socket.
/usr/bin/python3 - "$smtp_port" "$user" "$password" "$dir/run/lmtp" <<'EOF' &
import asyncio
import logging
import smtplib
import sys
import warnings

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, LoginPassword

# Plaintext AUTH is the point of this loopback server; keep its warnings quiet.
warnings.simplefilter("ignore")
logging.getLogger("mail.log").setLevel(logging.ERROR)
port, user, password, lmtp_path = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]


def authenticate(server, session, envelope, mechanism, auth_data):
    ok = isinstance(auth_data, LoginPassword) and auth_data.login.decode() == user \
        and auth_data.password.decode() == password
    return AuthResult(success=ok)


class Deliver:
    async def handle_DATA(self, server, session, envelope):
        try:
            with smtplib.LMTP(lmtp_path) as lmtp:
                # Every recipient lands in the demo mailbox.
                lmtp.sendmail(envelope.mail_from, [user], envelope.original_content)
        except (OSError, smtplib.SMTPException) as error:
            print(f"try-local-server: delivery failed: {error}", file=sys.stderr, flush=True)
            return "451 4.3.0 delivery into the demo mailbox failed"
        print(f"try-local-server: accepted a message for {', '.join(envelope.rcpt_tos)}", flush=True)
        return "250 2.0.0 delivered to the demo mailbox"


controller = Controller(Deliver(), hostname="127.0.0.1", port=port, authenticator=authenticate,
                        auth_required=True, auth_require_tls=False)
controller.start()
try:
    asyncio.run(asyncio.Event().wait())
except KeyboardInterrupt:
    pass
finally:
    controller.stop()
EOF
smtp_pid=$!
for _ in $(seq 1 100); do
  (exec 3<>"/dev/tcp/127.0.0.1/$smtp_port") 2>/dev/null && break
  kill -0 "$smtp_pid" 2>/dev/null || exit 1
  sleep 0.1
done

cat <<EOF

The demo mail server is running. In Larkspine Mail, add an account with:

  Your name            Demo
  Email address        $address
  App password         $password
  Server settings      (open them)
  Login username       $user
  Incoming (IMAP)      Server 127.0.0.1   Port $imap_port   Encryption "Plaintext — localhost only (test servers)"
  Outgoing (SMTP)      Server 127.0.0.1   Port $smtp_port   Encryption "Plaintext — localhost only (test servers)"

Messages sent through it arrive in the same mailbox. Ctrl-C stops both servers.
EOF
wait "$dovecot_pid"
