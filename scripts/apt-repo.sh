#!/usr/bin/env bash
# Lays out a signed apt repository, or publishes more packages into one:
#   scripts/apt-repo.sh DIR DEB...
# The .debs join DIR/pool/main/ (what was there stays, so machines can still install an older
# version), and apt-ftparchive writes the indices of suite "marrowfen", component "main":
#   DIR/dists/marrowfen/main/binary-amd64/Packages(.gz)
#   DIR/dists/marrowfen/Release, InRelease (clearsigned) and Release.gpg (detached)
#   DIR/marrowfen-archive-keyring.gpg     the signing key's public part, for signed-by=
# Signed with the release OpenPGP key, as SHA256SUMS is (settings in scripts/signing.sh). Publish
# DIR as it is, over HTTPS or as a folder; a machine adds it with
#   deb [signed-by=/usr/share/keyrings/marrowfen-archive-keyring.gpg] URL marrowfen main
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/signing.sh"

[ $# -ge 2 ] || {
  echo "usage: $0 DIR DEB..." >&2
  exit 2
}
dir=$(realpath -m "$1")
shift
check_sign_settings apt-repo.sh
openpgp_configured || {
  echo "apt-repo.sh: a repository is signed: set MARROWFEN_SIGN_OPENPGP_KEY or MARROWFEN_SIGN_OPENPGP_HOME" >&2
  exit 1
}
openpgp_check apt-repo.sh
command -v apt-ftparchive >/dev/null || {
  echo "apt-repo.sh: apt-ftparchive is missing (apt-utils; bash scripts/install-deps.sh)" >&2
  exit 1
}
for deb in "$@"; do
  dpkg-deb -f "$deb" Package >/dev/null 2>&1 || {
    echo "apt-repo.sh: $deb is not a .deb" >&2
    exit 1
  }
done

suite=marrowfen
work=$(mktemp -d)
cleanup() {
  openpgp_stop
  rm -rf "$work"
}
trap cleanup EXIT
openpgp_start apt-repo.sh "$work"

mkdir -p "$dir/pool/main" "$dir/dists/$suite/main/binary-amd64"
for deb in "$@"; do
  name=$(dpkg-deb -f "$deb" Package)_$(dpkg-deb -f "$deb" Version)_$(dpkg-deb -f "$deb" Architecture).deb
  # A published version is never replaced by other bytes: apt would see a checksum that changed.
  if [ -e "$dir/pool/main/$name" ] && ! cmp -s "$deb" "$dir/pool/main/$name"; then
    echo "apt-repo.sh: $name is already published, with other contents: publish a new version" >&2
    exit 1
  fi
  cp "$deb" "$dir/pool/main/$name"
done

# The indices are made whole and signed apart, then replace the old ones at once: the signatures
# always match their Release.
new=$work/dists
mkdir -p "$new/main/binary-amd64"
(cd "$dir" && apt-ftparchive packages pool/main) >"$new/main/binary-amd64/Packages"
gzip -9n <"$new/main/binary-amd64/Packages" >"$new/main/binary-amd64/Packages.gz"
apt-ftparchive \
  -o APT::FTPArchive::Release::Origin=Marrowfen -o APT::FTPArchive::Release::Label=Marrowfen \
  -o APT::FTPArchive::Release::Suite=$suite -o APT::FTPArchive::Release::Codename=$suite \
  -o APT::FTPArchive::Release::Architectures=amd64 -o APT::FTPArchive::Release::Components=main \
  -o "APT::FTPArchive::Release::Description=Marrowfen Helper Service" \
  release "$new" >"$work/Release"
mv "$work/Release" "$new/Release"
if ! gpg_sign --clearsign --output "$new/InRelease" "$new/Release" >"$work/gpg.log" 2>&1 ||
  ! gpg_sign --armor --detach-sign --output "$new/Release.gpg" "$new/Release" >>"$work/gpg.log" 2>&1; then
  sed 's/^/  /' "$work/gpg.log" >&2
  echo "apt-repo.sh: gpg cannot sign the repository with the OpenPGP key" >&2
  exit 1
fi
gpg_base --export ${MARROWFEN_SIGN_OPENPGP_KEY_ID:+"$MARROWFEN_SIGN_OPENPGP_KEY_ID"} >"$work/keyring.gpg"
fingerprint=$(openpgp_fingerprint)

rm -rf "$dir/dists/$suite.old"
mv "$dir/dists/$suite" "$dir/dists/$suite.old"
mv "$new" "$dir/dists/$suite"
rm -rf "$dir/dists/$suite.old"
mv "$work/keyring.gpg" "$dir/marrowfen-archive-keyring.gpg"
chmod -R a+rX "$dir"
echo "apt-repo.sh: $dir holds $(find "$dir/pool/main" -name '*.deb' | wc -l) packages, signed by $fingerprint"
