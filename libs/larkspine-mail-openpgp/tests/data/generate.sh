#!/bin/sh
# Regenerates the OpenPGP test fixtures of this directory with gpg 2.2, rnp and craft_cert.py.
# Usage: sh generate.sh   (run from anywhere; writes beside this script)
set -eu
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'gpgconf --homedir "$work/g" --kill all 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir -m 700 "$work/g"
G="gpg --homedir $work/g --batch --yes --pinentry-mode loopback --passphrase-fd 0"
gen() { # passphrase uid algo usage expire [faked-time]
  if [ -n "${6:-}" ]; then
    printf %s "$1" | $G --faked-system-time "$6" --quick-gen-key "$2" "$3" "$4" "$5"
  else
    printf %s "$1" | $G --quick-gen-key "$2" "$3" "$4" "$5"
  fi
}
fpr() { gpg --homedir "$work/g" --with-colons --list-keys "$1" | awk -F: '/^fpr/ {print $10; exit}'; }
addsub() { # passphrase uid algo usage expire [faked-time]
  f=$(fpr "$2")
  if [ -n "${6:-}" ]; then
    printf %s "$1" | $G --faked-system-time "$6" --quick-add-key "$f" "$3" "$4" "$5"
  else
    printf %s "$1" | $G --quick-add-key "$f" "$3" "$4" "$5"
  fi
}
pub() { $G --armor --export "$1" </dev/null > "$here/$2"; }

cd "$here"
gen ours-pass 'Ours <ours@example.org>' ed25519 sign,cert never
addsub ours-pass 'ours@example.org' cv25519 encr never
pub ours@example.org ours.pub.asc
printf %s ours-pass | $G --armor --export-secret-keys ours@example.org > ours.sec.asc

gen '' 'Alice <alice@example.org>' ed25519 sign,cert never
addsub '' 'alice@example.org' cv25519 encr never
pub alice@example.org alice.pub.asc
$G --armor --export-secret-keys alice@example.org </dev/null > alice.sec.asc
# Secret of the encryption subkey only; the primary's secret is a stub.
sub=$(gpg --homedir "$work/g" --with-colons --list-keys alice@example.org | awk -F: '/^fpr/ {n++; if (n==2) {print $10; exit}}')
$G --armor --export-secret-subkeys "$sub!" </dev/null > alice-subkey-only.sec.asc

gen '' 'Weak <weak@example.org>' rsa1024 default never
pub weak@example.org rsa1024.pub.asc
gen '' 'Strong <strong@example.org>' rsa3072 default never
pub strong@example.org rsa3072.pub.asc

gen '' 'Revoked <revoked@example.org>' ed25519 sign,cert never
addsub '' 'revoked@example.org' cv25519 encr never
rf=$(fpr revoked@example.org)
sed 's/^:-----/-----/' "$work/g/openpgp-revocs.d/$rf.rev" | $G --import
pub revoked@example.org revoked.pub.asc

gen '' 'Expired <expired@example.org>' ed25519 sign,cert 1y 20200101T000000
addsub '' 'expired@example.org' cv25519 encr 1y 20200101T000000
pub expired@example.org expired.pub.asc

gen '' 'Future <future@example.org>' ed25519 sign,cert never 20400101T000000
addsub '' 'future@example.org' cv25519 encr never 20400101T000000
$G --armor --ignore-time-conflict --export future@example.org </dev/null > future.pub.asc

# A valid certificate whose only encryption subkey has expired.
gen '' 'Stale <stale@example.org>' ed25519 sign,cert never 20200101T000000
addsub '' 'stale@example.org' cv25519 encr 1y 20200101T000000
pub stale@example.org expired-subkey.pub.asc

cat alice.pub.asc rsa3072.pub.asc > two-certs.pub.asc
$G --export alice@example.org strong@example.org </dev/null > two-certs.pub.pgp

C="/usr/bin/python3 $here/craft_cert.py"
$C --uid 'Storage <storage@example.org>' --subkey 8 --out storage-only.pub.pgp >/dev/null
$C --uid 'Twins <twins@example.org>' --subkey 4@1700000000 --subkey 4@1700000000 --out equal-time.pub.pgp > equal-time.fpr
$C --uid 'Sha One <sha1@example.org>' --subkey 4 --hash sha1 --out sha1-only.pub.pgp >/dev/null
$C --uids 64 --subkeys 64 --out bounds-64.pub.pgp >/dev/null
$C --uids 65 --subkeys 1 --out uids-65.pub.pgp >/dev/null
$C --uids 1 --subkeys 65 --out subkeys-65.pub.pgp >/dev/null
$C --uids 65 --subkeys 65 --out both-65.pub.pgp >/dev/null
# Subkey fingerprints of equal-time.pub.pgp, in certificate order.
gpg --homedir "$work/g" --batch --import equal-time.pub.pgp 2>/dev/null
gpg --homedir "$work/g" --with-colons --list-keys twins@example.org | awk -F: '/^fpr/ {print $10}' > equal-time.fpr

# Messages to "ours", made by gpg and rnp.
m="$here/messages"; mkdir -p "$m"
printf 'Content-Type: text/plain; charset=utf-8\r\n\r\nHello from Alice.\r\n' > "$work/body.txt"
S="$G --armor --trust-model always"
$S -e -r ours@example.org -s -u alice@example.org -o "$m/gpg-signed-encrypted.asc" "$work/body.txt" </dev/null
$S -e -r ours@example.org -s -u alice@example.org --compress-algo none -o "$m/gpg-signed-encrypted-nocomp.asc" "$work/body.txt" </dev/null
$S -e -r ours@example.org -s -u alice@example.org --digest-algo SHA512 -o "$m/gpg-signed-encrypted-sha512.asc" "$work/body.txt" </dev/null
$S -e -r ours@example.org -o "$m/gpg-encrypted.asc" "$work/body.txt" </dev/null
$S -e -r ours@example.org --cipher-algo 3DES -o "$m/gpg-encrypted-3des.asc" "$work/body.txt" </dev/null 2>/dev/null
$S -e -r alice@example.org -o "$m/gpg-encrypted-to-alice.asc" "$work/body.txt" </dev/null
printf %s shared-secret | $S -e -c -r ours@example.org -o "$m/gpg-encrypted-and-password.asc" "$work/body.txt"
printf %s shared-secret | $S -c -o "$m/gpg-password-only.asc" "$work/body.txt"
$S -s -u alice@example.org -o "$m/gpg-signed-only.asc" "$work/body.txt" </dev/null
$G --trust-model always -e -r ours@example.org --compress-algo none -o "$work/plain-seipd.pgp" "$work/body.txt" </dev/null
$S --detach-sign -u alice@example.org -o "$m/body.sha256.sig.asc" "$work/body.txt" </dev/null
$S --detach-sign -u alice@example.org --digest-algo SHA512 -o "$m/body.sha512.sig.asc" "$work/body.txt" </dev/null
# SHA-1, which the standard policy refuses for signatures made after 2019-01-19.
$S --detach-sign -u alice@example.org --digest-algo SHA1 -o "$m/body.sha1.sig.asc" "$work/body.txt" </dev/null
cp "$work/body.txt" "$m/body.txt"
/usr/bin/python3 - "$work/plain-seipd.pgp" "$m" <<'PY'
import sys
data = open(sys.argv[1], "rb").read()
def packets(b):
    i = 0
    while i < len(b):
        ctb = b[i]
        if ctb & 0x40:
            tag = ctb & 0x3F; l = b[i+1]
            if l < 192: hl, n = 2, l
            elif l < 224: hl, n = 3, ((l - 192) << 8) + b[i+2] + 192
            else: hl, n = 6, int.from_bytes(b[i+2:i+6], "big")
        else:
            tag = (ctb >> 2) & 0xF; lt = ctb & 3
            hl = {0: 2, 1: 3, 2: 5}[lt]; n = int.from_bytes(b[i+1:i+hl], "big")
        yield tag, b[i:i+hl+n], b[i+hl:i+hl+n]; i += hl + n
def new(tag, body):
    n = len(body)
    return bytes([0xC0 | tag, 0xFF]) + n.to_bytes(4, "big") + body
sed, tampered = b"", b""
for tag, whole, body in packets(data):
    if tag == 18:
        sed += new(9, body[1:])
        mid = len(body) // 2
        tampered += new(18, body[:mid] + bytes([body[mid] ^ 0x01]) + body[mid+1:])
    else:
        sed += whole; tampered += whole
open(sys.argv[2] + "/handmade-sed.pgp", "wb").write(sed)
open(sys.argv[2] + "/gpg-tampered.pgp", "wb").write(tampered)
PY

# rnp: AEAD (OCB and EAX) messages, signed by Alice.
R="$work/r"; mkdir -p "$R"
rnpkeys --homedir "$R" --import ours.pub.asc >/dev/null 2>&1
rnpkeys --homedir "$R" --import alice.sec.asc >/dev/null 2>&1
for mode in ocb eax; do
  rnp --homedir "$R" --encrypt --sign -r ours@example.org -u alice@example.org --aead="$mode" \
      --armor --output "$m/rnp-aead-$mode.asc" "$work/body.txt" --password '' >/dev/null 2>&1 </dev/null
done
echo "fixtures written to $here"
