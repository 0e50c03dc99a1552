#!/usr/bin/env bash
# dev-signer.sh NR_SIGN DIR COMPANY: the development code-signing root of
# this machine and the company's signing certificate issued by it, in DIR
# (root.pem, signer.pem, and their keys root-key.pem and signer-key.pem,
# readable by the owner only), made with nr-sign when one is missing. DIR
# is in the build tree: the keys never reach the checkout. The demos sign
# what they ship with signer.pem and trust root.pem in their machine state.
set -uo pipefail
[ $# -eq 3 ] && [ -x "$1" ] && [ -n "$2" ] && [ -n "$3" ] ||
  { echo "usage: dev-signer.sh NR_SIGN DIR COMPANY" >&2; exit 64; }
sign="$1" dir="$2" company="$3"
for f in root.pem root-key.pem signer.pem signer-key.pem; do
  [ -s "$dir/$f" ] || missing=1
done
[ -z "${missing:-}" ] && exit 0
mkdir -p "$dir" && chmod 700 "$dir" || exit 1
# Made beside and renamed into place: a killed run leaves no half pair.
tmp="$(mktemp -d "$dir/.new.XXXXXX")" || exit 1
trap 'rm -rf "$tmp"' EXIT
"$sign" make-root --cn "$company Development Root" --key-out "$tmp/root-key.pem" --cert-out "$tmp/root.pem" \
  --days 3650 &&
  "$sign" make-cert --ca-key "$tmp/root-key.pem" --ca-cert "$tmp/root.pem" --cn "$company" --org "$company" \
    --key-out "$tmp/signer-key.pem" --cert-out "$tmp/signer.pem" --days 3650 || exit 1
for f in root-key.pem signer-key.pem root.pem signer.pem; do mv -f "$tmp/$f" "$dir/$f" || exit 1; done
