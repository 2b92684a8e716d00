#!/usr/bin/env bash
# The signing path of scripts/package.sh, with a throw-away code-signing root made here: the exe
# in the MSI and the MSI itself carry Authenticode SHA-256 signatures of the configured
# certificate, timestamped by the configured server, that verify against that root and no other;
# a file altered after signing fails; the password never reaches a command line or the output;
# without a certificate the MSI is unsigned and one line says so. The same with the key on a
# SoftHSM2 token, and a wrong PIN fails. SHA256SUMS lists the run's packages only, and its
# OpenPGP signature verifies with the release key and no other. An unknown MARROWFEN_SIGN_
# variable fails every build; a release build refuses, before it builds, to be unsigned,
# untimestamped, dirty, at another commit or of an old version.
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
  stop_test_openpgp "$work/pki" release
  stop_test_openpgp "$work/pki" other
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
# How a third party checks the published exe against its own build: the published signature,
# attached to the rebuilt exe, gives the published file byte for byte.
osslsigncode extract-signature -in "$exe" -out "$work/exe.sig" >/dev/null
check "the exe's signature attached to the build's exe gives the signed exe" sh -c "osslsigncode attach-signature \
  -sigin '$work/exe.sig' -CAfile '$work/pki/ca.pem' -TSA-CAfile '$work/pki/ca.pem' -in build/windows/src/$name.exe \
  -out '$work/reattached.exe' >/dev/null 2>&1 && cmp -s '$work/reattached.exe' '$exe'"
# osslsigncode verify exits 0 when the timestamp does not verify: the README's check reads the
# two lines (as here) and fails then.
readme_check() {
  osslsigncode verify -CAfile "$2" -TSA-CAfile "$3" -in "$1" >"$work/readme-check.txt" 2>&1 &&
    grep -qx "Timestamp Server Signature verification: ok" "$work/readme-check.txt" &&
    grep -qx "Signature verification: ok" "$work/readme-check.txt"
}
check "the README's check passes the signed MSI" readme_check "$msi" "$work/pki/ca.pem" "$work/pki/ca.pem"
check "and fails it when the timestamp's root is another" fails readme_check "$msi" "$work/pki/ca.pem" "$work/other/ca.pem"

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
check "one line says it is unsigned" test "$(grep -ci unsigned "$work/unsigned.err")/$(grep -c UNSIGNED "$work/unsigned.err")" = 1/1
check "the unsigned MSI has no signature" fails verify "$unsigned" "$work/pki/ca.pem"
msiextract -C "$work/unsigned-extract" "$unsigned" >/dev/null
check "the exe in the unsigned MSI is the build's" cmp -s build/windows/src/$name.exe \
  "$(find "$work/unsigned-extract" -name "$name.exe")"


echo "checksums and their OpenPGP signature"
make_test_openpgp "$work/pki" release
make_test_openpgp "$work/pki" other
MARROWFEN_SIGN_OPENPGP_KEY=$work/pki/release.key MARROWFEN_SIGN_OPENPGP_PASSPHRASE_FILE=$work/pki/release.pass \
  bash scripts/package.sh msi --no-build --out "$work/sums" >/dev/null 2>"$work/sums.err" || {
  cat "$work/sums.err" >&2
  fail "package.sh signs SHA256SUMS with an exported key"
}
pass "package.sh signs SHA256SUMS with an exported key"
check "SHA256SUMS lists the run's one package" test "$(awk '{ print $2 }' "$work/sums/SHA256SUMS")" = "$(basename "$msi")"
check "beside it: the build info, naming the commit" grep -qx "Commit: $(git rev-parse HEAD).*" "$work/sums/marrowfen-helper-service_"*.buildinfo
check "package.sh names the key's fingerprint" grep -q "SHA256SUMS.asc is signed by $(cat "$work/pki/release.fpr")" "$work/sums.err"
check "the passphrase is not in the output" fails grep -qF "$(cat "$work/pki/release.pass")" "$work/sums.err"
gpg_verify() { gpgv --keyring "$1" "$2/SHA256SUMS.asc" "$2/SHA256SUMS" >/dev/null 2>&1; }
check "SHA256SUMS.asc verifies with the release key" gpg_verify "$work/pki/release.gpg" "$work/sums"
check "and not with another key" fails gpg_verify "$work/pki/other.gpg" "$work/sums"
gpg --batch --quiet --dearmor <"$work/sums/marrowfen-release-key.asc" >"$work/published-key.gpg"
check "the published key is the release key, and verifies SHA256SUMS.asc" gpg_verify "$work/published-key.gpg" "$work/sums"
cp -r "$work/sums" "$work/sums-altered"
awk 'NR == 1 { $0 = (substr($0, 1, 1) == "0" ? "1" : "0") substr($0, 2) } 1' "$work/sums/SHA256SUMS" \
  >"$work/sums-altered/SHA256SUMS"
check "a changed byte of SHA256SUMS differs" fails cmp -s "$work/sums/SHA256SUMS" "$work/sums-altered/SHA256SUMS"
check "and fails the verification" fails gpg_verify "$work/pki/release.gpg" "$work/sums-altered"
check "a folder that is not empty is refused" sh -c "! bash scripts/package.sh msi --no-build --out '$work/sums' >/dev/null 2>&1"
check "a wrong passphrase fails the packaging" sh -c "! MARROWFEN_SIGN_OPENPGP_KEY='$work/pki/release.key' \
  MARROWFEN_SIGN_OPENPGP_PASSPHRASE_FILE='$work/wrong.pass' bash scripts/package.sh deb --no-build --out '$work/bad-pass' >/dev/null 2>&1"
check "and leaves no package" test ! -e "$work/bad-pass/SHA256SUMS"

echo "settings that package.sh does not know"
check "MARROWFEN_SIGN_PFX fails an ordinary build" sh -c "! MARROWFEN_SIGN_PFX='$MARROWFEN_SIGN_PKCS12' \
  bash scripts/package.sh msi --no-build --out '$work/typo' >/dev/null 2>'$work/typo.err'"
check "it names the variable" grep -q "MARROWFEN_SIGN_PFX is not a setting" "$work/typo.err"
check "and writes nothing" test ! -e "$work/typo"

echo "release builds, in a clone of this commit"
clone=$work/clone
git clone --quiet --shared "$root" "$clone"
git -C "$clone" checkout --quiet --detach "$(git rev-parse HEAD)"
git -C "$clone" tag v-release-test
release_env=(MARROWFEN_SIGN_OPENPGP_KEY="$work/pki/release.key" MARROWFEN_SIGN_OPENPGP_PASSPHRASE_FILE="$work/pki/release.pass")
# refused REASON MESSAGE [ENV...] -- ARGS...: package.sh --release refuses, says MESSAGE, builds nothing.
refused() {
  local reason=$1 message=$2
  shift 2
  local settings=()
  while [ "$1" != -- ]; do settings+=("$1"); shift; done
  shift
  local status=0
  (cd "$clone" && env "${settings[@]}" bash scripts/package.sh "$@" >"$work/release.out" 2>"$work/release.err") || status=$?
  if [ "$status" != 0 ] && grep -qF -- "$message" "$work/release.err" && [ ! -e "$clone/build" ]; then
    pass "a release $reason is refused before anything is built"
  else
    cat "$work/release.err" >&2
    fail "a release $reason is refused before anything is built (exit $status)"
  fi
}
refused "without Authenticode signing" "a release is signed" -u MARROWFEN_SIGN_PKCS12 -u MARROWFEN_SIGN_PASSWORD_FILE \
  "${release_env[@]}" -- --release v-release-test
refused "without a timestamp server" "a release is timestamped" -u MARROWFEN_SIGN_TIMESTAMP_URL "${release_env[@]}" -- \
  --release v-release-test
refused "without an OpenPGP key" "a release signs SHA256SUMS" -- --release v-release-test
refused "with an unknown MARROWFEN_SIGN_ variable" "MARROWFEN_SIGN_PFX is not a setting" \
  MARROWFEN_SIGN_PFX="$MARROWFEN_SIGN_PKCS12" "${release_env[@]}" -- --release v-release-test
refused "of the MSI only" "a release builds both packages" "${release_env[@]}" -- msi --release v-release-test
refused "at another commit than named" "not at 'HEAD~1'" "${release_env[@]}" -- --release HEAD~1
version=$(sed -n 's/^project(MarrowfenHelperService VERSION \([^ )]*\).*/\1/p' CMakeLists.txt)
IFS=. read -r major minor build <<<"$version"
for tag in "v$version" "v$major.$minor.$((build + 1))"; do
  git -C "$clone" tag "$tag" HEAD~1
  refused "when another commit has tag $tag" "is not new: tag $tag" "${release_env[@]}" -- --release v-release-test
  git -C "$clone" tag -d "$tag" >/dev/null
done
echo "changed" >>"$clone/README.md"
refused "from a tree with changes" "not committed" "${release_env[@]}" -- --release v-release-test
git -C "$clone" checkout --quiet README.md
echo "new file" >"$clone/untracked.txt"
refused "from a tree with a file git does not know" "not committed" "${release_env[@]}" -- --release v-release-test
rm "$clone/untracked.txt"
check "a clean tree at the named tag, fully configured, passes the checks" sh -c "cd '$clone' && \
  env ${release_env[*]} bash scripts/package.sh --release v-release-test --check-only >/dev/null"
check "and built nothing either" test ! -e "$clone/build"
rm -rf "$clone/.git"
check "a tree without git and without SOURCE_DATE_EPOCH is refused" sh -c "cd '$clone' && \
  ! env -u SOURCE_DATE_EPOCH bash scripts/package.sh deb --no-build >/dev/null 2>'$work/nogit.err'"
check "it says to set SOURCE_DATE_EPOCH" grep -q "set SOURCE_DATE_EPOCH" "$work/nogit.err"

echo "packaging, signed with a key on a SoftHSM2 token"
make_test_token "$work/pki"
PATH=$work/bin:$PATH bash scripts/package.sh msi --no-build --out "$work/token" >"$work/token.out" 2>"$work/token.err" || {
  cat "$work/token.err" >&2
  fail "package.sh signs with the token"
}
pass "package.sh signs with the token"
token_msi=$work/token/$(basename "$msi")
msiextract -C "$work/token-extract" "$token_msi" >/dev/null
token_exe=$(find "$work/token-extract" -name "$name.exe")
for file in "$token_exe" "$token_msi"; do
  what="token: $(basename "$file")"
  check "$what: the signature verifies against the test root" verify "$file" "$work/pki/ca.pem"
  check "$what: signed by the token's certificate" grep -q "Subject: /O=Marrowfen Test/CN=Marrowfen Test Publisher" "$file.verify"
  check "$what: the timestamp server signed it" grep -q "Timestamp Server Signature verification: ok" "$file.verify"
done
check "token: the exe in the MSI is the build's, with the signature added" signed_copy_of build/windows/src/$name.exe "$token_exe"
check "token: osslsigncode was given the module, the key's URI and the PIN file" \
  grep -q -- "-pkcs11module /usr/lib/softhsm/libsofthsm2.so -key pkcs11:token=.* -readpass $work/pki/token.pin" "$work/osslsigncode.argv"
check "token: the PIN is on no command line" fails grep -qF "$(cat "$work/pki/token.pin")" "$work/osslsigncode.argv"
echo wrong >"$work/wrong.pin"
check "token: a wrong PIN fails the packaging" sh -c "! MARROWFEN_SIGN_PIN_FILE='$work/wrong.pin' \
  bash scripts/package.sh msi --no-build --out '$work/wrong-pin' >/dev/null 2>'$work/wrong-pin.err'"
check "token: it says the PIN is wrong" grep -q "PIN incorrect" "$work/wrong-pin.err"
check "token: and writes no package" test ! -e "$work/wrong-pin/$(basename "$msi")"

echo "signing: $passed passed, 0 failed"
