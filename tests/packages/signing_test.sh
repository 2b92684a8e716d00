#!/usr/bin/env bash
# The signing path of scripts/package.sh, with a throw-away code-signing root made here: the exe
# in the MSI and the MSI itself carry Authenticode SHA-256 signatures of the configured
# certificate, timestamped by the configured server, that verify against that root and no other;
# a file altered after signing fails; the password never reaches a command line or the output;
# without a certificate the MSI is unsigned and one line says so. SHA256SUMS checks the packages.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
source tests/packages/lib.sh
source tests/packages/test_signer.sh

name=MarrowfenHelperService
work=$(mktemp -d)
test_tsa_pid=
cleanup() {
  [ -z "$test_tsa_pid" ] || kill "$test_tsa_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

make_test_signer "$work/pki"
start_test_tsa "$work/pki"
export MARROWFEN_SIGN_TIMESTAMP_URL=$test_tsa_url
# A second root, which signed nothing here.
mkdir -p "$work/other"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -keyout "$work/other/ca.key" -out "$work/other/ca.pem" \
  -subj "/CN=Another Root" -addext basicConstraints=critical,CA:TRUE \
  -addext keyUsage=critical,keyCertSign 2>/dev/null

# osslsigncode through a shim that writes down its command lines.
mkdir -p "$work/bin"
printf '#!/bin/sh\nprintf "%%s\\n" "$*" >>"%s"\nexec %s "$@"\n' "$work/osslsigncode.argv" "$(command -v osslsigncode)" \
  >"$work/bin/osslsigncode"
chmod +x "$work/bin/osslsigncode"

bash scripts/build.sh windows >/dev/null
echo "packaging, signed"
msi=$(PATH=$work/bin:$PATH bash scripts/package.sh msi --out "$work/signed" 2>"$work/signed.err") || {
  cat "$work/signed.err" >&2
  fail "package.sh signs the MSI"
}
pass "package.sh signs the MSI"
msiextract -C "$work/extract" "$msi" >/dev/null
exe=$(find "$work/extract" -name "$name.exe")
check "the MSI holds the exe" test -f "$exe"

fails() { ! "$@"; }
# verify FILE ROOT: osslsigncode's verification, its report in FILE.verify.
verify() {
  osslsigncode verify -CAfile "$2" -TSA-CAfile "$2" -in "$1" >"$1.verify" 2>&1
}
for file in "$exe" "$msi"; do
  what=$(basename "$file")
  check "$what: the signature verifies against the test root" verify "$file" "$work/pki/ca.pem"
  check "$what: signed by the configured certificate" grep -q "Subject: /O=Marrowfen Test/CN=Marrowfen Test Publisher" "$file.verify"
  check "$what: the digest is SHA-256" grep -qi "digest algorithm *: *SHA256" "$file.verify"
  check "$what: the description is the product's" grep -q "Text description: Marrowfen Helper Service" "$file.verify"
  check "$what: the timestamp server signed it" grep -q "Timestamp Server Signature verification: ok" "$file.verify"
  check "$what: it does not verify against another root" fails verify "$file" "$work/other/ca.pem"
done
check "the exe in the MSI is the build's, with the signature added" signed_copy_of build/windows/src/$name.exe "$exe"
check "the build's exe and a signed copy differ" fails cmp -s build/windows/src/$name.exe "$exe"

# Altered after signing: a byte of the exe's code, and a row of the MSI's tables.
cp "$exe" "$work/altered.exe"
offset=$(($(stat -c %s "$exe") / 2))
byte=$(od -An -tu1 -j "$offset" -N1 "$exe" | tr -d ' ')
printf "\\$(printf %03o $((byte ^ 0xff)))" | dd of="$work/altered.exe" bs=1 seek="$offset" conv=notrunc status=none
check "the altered exe differs from the signed one" fails cmp -s "$exe" "$work/altered.exe"
check "an exe altered after signing fails the verification" fails verify "$work/altered.exe" "$work/pki/ca.pem"
cp "$msi" "$work/altered.msi"
msibuild "$work/altered.msi" -q "UPDATE \`Property\` SET \`Value\` = 'NT AUTHORITY\\NetworkService'
  WHERE \`Property\` = 'SecureCustomProperties'"
check "the altered MSI differs from the signed one" fails cmp -s "$msi" "$work/altered.msi"
check "an MSI altered after signing fails the verification" fails verify "$work/altered.msi" "$work/pki/ca.pem"

password=$(cat "$MARROWFEN_SIGN_PASSWORD_FILE")
check "osslsigncode signed twice (the exe, then the MSI)" test "$(grep -c '^sign ' "$work/osslsigncode.argv")" = 2
check "the password is on no command line" fails grep -qF "$password" "$work/osslsigncode.argv"
check "the password is not in package.sh's output" fails grep -qF "$password" "$work/signed.err"
check "a signed build says nothing of being unsigned" fails grep -qi unsigned "$work/signed.err"

check "SHA256SUMS lists the MSI" grep -qE "^[0-9a-f]{64}  $(basename "$msi")\$" "$work/signed/SHA256SUMS"
check "sha256sum -c SHA256SUMS passes" sh -c "cd '$work/signed' && sha256sum -c --quiet SHA256SUMS"
cp "$work/altered.msi" "$msi"
check "sha256sum -c SHA256SUMS fails for an altered MSI" sh -c "! (cd '$work/signed' && sha256sum -c --quiet SHA256SUMS) >/dev/null 2>&1"

echo "packaging with a wrong password"
echo wrong >"$work/wrong.pass"
check "a wrong password fails the packaging" sh -c "! MARROWFEN_SIGN_PASSWORD_FILE='$work/wrong.pass' \
  bash scripts/package.sh msi --no-build --out '$work/wrong' >/dev/null 2>'$work/wrong.err'"
check "it says what failed" grep -q "signing $name.exe failed" "$work/wrong.err"
check "and leaves no MSI" test ! -e "$work/wrong/$(basename "$msi")"
check "a timestamp server that does not answer fails the packaging" sh -c "! MARROWFEN_SIGN_TIMESTAMP_URL=http://127.0.0.1:1/ \
  bash scripts/package.sh msi --no-build --out '$work/no-timestamp' >/dev/null 2>&1"
check "and leaves no MSI either" test ! -e "$work/no-timestamp/$(basename "$msi")"
check "a certificate without a password file fails the packaging" sh -c "! env -u MARROWFEN_SIGN_PASSWORD_FILE \
  bash scripts/package.sh msi --no-build --out '$work/half' >/dev/null 2>&1"

echo "packaging, unsigned"
unsigned=$(env -u MARROWFEN_SIGN_PKCS12 -u MARROWFEN_SIGN_PASSWORD_FILE \
  bash scripts/package.sh msi --no-build --out "$work/unsigned" 2>"$work/unsigned.err")
check "without a certificate the MSI is still written" test -s "$unsigned"
check "one line says it is unsigned" test "$(grep -ci unsigned "$work/unsigned.err")/$(wc -l <"$work/unsigned.err")" = 1/1
check "the unsigned MSI has no signature" fails verify "$unsigned" "$work/pki/ca.pem"
msiextract -C "$work/unsigned-extract" "$unsigned" >/dev/null
check "the exe in the unsigned MSI is the build's" cmp -s build/windows/src/$name.exe \
  "$(find "$work/unsigned-extract" -name "$name.exe")"

echo "signing: $passed passed, 0 failed"
