#!/usr/bin/env bash
# Makes the fixed OpenPGP material of the engine tests with GnuPG, once; the
# outputs are committed and the tests never run gpg. Run from anywhere:
#   tests/data/engine/make.sh
# Writes, beside this script:
#   gpg-pub.asc          an Ed25519 public key (armored) made by gpg
#   gpg-fingerprint.txt  its fingerprint (40 hex digits)
#   manifest.json        a release manifest for 2.1.90
#   manifest.json.asc    a detached armored signature of it by that key
#   manifest.json.sig    the same signature as binary packets
# and, with "placeholder" as the first argument, the placeholder release key
# built into the program (src/engine/data/vendor_key.asc and
# vendor_fingerprint.txt) until the real one is pinned. Both private keys are
# thrown away with the temporary GnuPG home.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
home="$(mktemp -d)"
trap 'gpgconf --homedir "$home" --kill all >/dev/null 2>&1 || true; rm -rf "$home"' EXIT
export GNUPGHOME="$home"
chmod 700 "$home"

make_key() {  # uid
  gpg --batch --pinentry-mode loopback --passphrase '' \
    --quick-generate-key "$1" ed25519 sign never >/dev/null 2>&1
  gpg --batch --with-colons --list-keys "$1" | awk -F: '$1=="fpr"{print $10; exit}'
}

if [ "${1:-}" = "placeholder" ]; then
  out="$here/../../../src/engine/data"
  fpr="$(make_key 'Engine release placeholder <placeholder@invalid>')"
  gpg --batch --armor --export "$fpr" >"$out/vendor_key.asc"
  printf '%s\n' "$fpr" >"$out/vendor_fingerprint.txt"
  exit 0
fi

fpr="$(make_key 'Engine test key <test@invalid>')"
gpg --batch --armor --export "$fpr" >"$here/gpg-pub.asc"
printf '%s\n' "$fpr" >"$here/gpg-fingerprint.txt"
cat >"$here/manifest.json" <<'JSON'
{"version":"2.1.90","commit":"abc","buildDate":"2025-01-01T00:00:00Z","platforms":{"linux-x64":{"binary":"claude","checksum":"0000000000000000000000000000000000000000000000000000000000000000","size":1}}}
JSON
gpg --batch --yes --pinentry-mode loopback --passphrase '' -u "$fpr" --armor --detach-sign \
  -o "$here/manifest.json.asc" "$here/manifest.json"
gpg --batch --yes --pinentry-mode loopback --passphrase '' -u "$fpr" --detach-sign \
  -o "$here/manifest.json.sig" "$here/manifest.json"
