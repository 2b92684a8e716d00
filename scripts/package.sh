#!/usr/bin/env bash
# Builds what it needs and writes the installers, with their checksums and a record of the build,
# into an empty folder (default build/packages/, emptied first):
#   MarrowfenHelperService-<version>-x64.msi          (wixl, from packaging/windows/)
#   marrowfen-helper-service_<version>_amd64.deb       (dpkg-deb, from packaging/debian/)
#   SHA256SUMS                                         the packages of this run, sha256sum format
#   SHA256SUMS.asc                                     its detached OpenPGP signature (with a key)
#   marrowfen-release-key.asc                          that key's public part
#   marrowfen-helper-service_<version>.buildinfo       commit, source date, toolchain, packages
#
#   scripts/package.sh [msi|deb|all] [--version X.Y.Z] [--windows-exe FILE] [--out DIR] [--no-build]
#                      [--release TAG|COMMIT [--check-only]]
#
# The version is the one in CMakeLists.txt's project() line unless --version says otherwise (the
# tests build a second, newer package that way); --windows-exe puts another exe into the MSI;
# --no-build packages what build/ holds, built before by scripts/build.sh.
#
# The exe, and then the MSI that holds it, are signed with Authenticode (SHA-256, osslsigncode),
# with a PKCS#12 file or a key on a PKCS#11 token; SHA256SUMS is signed with an OpenPGP key. The
# settings are environment variables, listed in scripts/signing.sh; one that starts with
# MARROWFEN_SIGN_ and is not among them is an error. Without an Authenticode key the MSI is
# unsigned, and a line on standard error says so.
#
# --release TAG|COMMIT makes a release: package.sh refuses, before it builds, unless both
# packages are asked for, Authenticode signing, a timestamp server and an OpenPGP key are
# configured, the tree is clean and at the tag or commit named, the version is the top entry of
# CHANGELOG.md and higher than that of every other vX.Y.Z tag. --check-only stops after those
# checks.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/signing.sh"

what=all
version=
windows_exe=
out=
no_build=
release=
check_only=
usage="usage: $0 [msi|deb|all] [--version X.Y.Z] [--windows-exe FILE] [--out DIR] [--no-build] [--release TAG|COMMIT [--check-only]]"
while [ $# -gt 0 ]; do
  case "$1" in
    msi | deb | all) what=$1 ;;
    --version) version=${2:?--version needs a value}; shift ;;
    --windows-exe) windows_exe=${2:?--windows-exe needs a value}; shift ;;
    --out) out=${2:?--out needs a value}; shift ;;
    --no-build) no_build=yes ;;
    --release) release=${2:?--release needs a tag or commit}; shift ;;
    --check-only) check_only=yes ;;
    *)
      echo "$usage" >&2
      exit 2
      ;;
  esac
  shift
done
[ -z "$check_only" ] || [ -n "$release" ] || {
  echo "package.sh: --check-only goes with --release" >&2
  exit 2
}
# Paths given are from the caller's directory.
[ -z "$windows_exe" ] || windows_exe=$(realpath "$windows_exe")
[ -z "$out" ] || out=$(realpath -m "$out")
cd "$root"

check_sign_settings package.sh
refuse() {
  echo "package.sh: $*" >&2
  exit 1
}

[ -n "$version" ] || version=$(sed -n 's/^project(MarrowfenHelperService VERSION \([^ )]*\).*/\1/p' CMakeLists.txt)
# The version names files and goes into both package formats; MSI allows major and minor up to
# 255 and build up to 65535.
if ! [[ "$version" =~ ^([0-9]+)\.([0-9]+)\.([0-9]+)$ ]] || ((10#${BASH_REMATCH[1]} > 255 ||
  10#${BASH_REMATCH[2]} > 255 || 10#${BASH_REMATCH[3]} > 65535)); then
  refuse "version '$version' is not MAJOR.MINOR.BUILD within 255.255.65535"
fi

# Where the sources come from. File dates inside the packages are the last commit's, so a rebuild
# of one commit gives the same files; a tree without git must say its date.
commit=
dirty=
if git rev-parse --git-dir >/dev/null 2>&1; then
  commit=$(git rev-parse HEAD)
  [ -z "$(git status --porcelain)" ] || dirty=yes
  export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct)}
elif [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  refuse "this tree is not a git checkout: set SOURCE_DATE_EPOCH to the sources' date (seconds since 1970)"
fi
[[ "$SOURCE_DATE_EPOCH" =~ ^[0-9]+$ ]] || refuse "SOURCE_DATE_EPOCH '$SOURCE_DATE_EPOCH' is not a number of seconds"

# The top entry of CHANGELOG.md: "## X.Y.Z ..." and the lines up to the next "## ".
changelog_version=$(sed -n 's/^## \([0-9][0-9.]*\).*/\1/p' CHANGELOG.md 2>/dev/null | head -1)

# Authenticode: a PKCS#12 file, or a key on a token.
sign=
if [ "$what" != deb ]; then
  pkcs12=${MARROWFEN_SIGN_PKCS12:-}${MARROWFEN_SIGN_PASSWORD_FILE:-}
  pkcs11=${MARROWFEN_SIGN_PKCS11_MODULE:-}${MARROWFEN_SIGN_PKCS11_KEY:-}${MARROWFEN_SIGN_CERTS:-}${MARROWFEN_SIGN_PIN_FILE:-}
  [ -z "$pkcs12" ] || [ -z "$pkcs11" ] ||
    refuse "set the PKCS#12 settings or the PKCS#11 ones, not both"
  if [ -n "$pkcs12" ]; then
    for setting in MARROWFEN_SIGN_PKCS12 MARROWFEN_SIGN_PASSWORD_FILE; do
      [ -r "${!setting:-}" ] || refuse "$setting must name a readable file (PKCS#12 signing needs both settings)"
    done
    sign=pkcs12
  elif [ -n "$pkcs11" ]; then
    for setting in MARROWFEN_SIGN_PKCS11_MODULE MARROWFEN_SIGN_CERTS MARROWFEN_SIGN_PIN_FILE; do
      [ -r "${!setting:-}" ] ||
        refuse "$setting must name a readable file (token signing needs MARROWFEN_SIGN_PKCS11_MODULE, _KEY, MARROWFEN_SIGN_CERTS and _PIN_FILE)"
    done
    [[ "${MARROWFEN_SIGN_PKCS11_KEY:-}" == pkcs11:* ]] ||
      refuse "MARROWFEN_SIGN_PKCS11_KEY must be the key's PKCS#11 URI (pkcs11:...)"
    sign=pkcs11
  fi
  if [ -n "$sign" ]; then
    command -v osslsigncode >/dev/null || refuse "signing needs osslsigncode (bash scripts/install-deps.sh)"
  fi
fi
! openpgp_configured || openpgp_check package.sh

if [ -n "$release" ]; then
  [ "$what" = all ] || refuse "a release builds both packages: leave out '$what'"
  [ -z "$windows_exe$no_build" ] || refuse "a release builds its own exe: leave out --windows-exe and --no-build"
  [ -n "$sign" ] || refuse "a release is signed: configure MARROWFEN_SIGN_PKCS12 or MARROWFEN_SIGN_PKCS11_KEY (scripts/signing.sh)"
  [ -n "${MARROWFEN_SIGN_TIMESTAMP_URL:-}" ] || refuse "a release is timestamped: set MARROWFEN_SIGN_TIMESTAMP_URL"
  openpgp_configured || refuse "a release signs SHA256SUMS: set MARROWFEN_SIGN_OPENPGP_KEY or MARROWFEN_SIGN_OPENPGP_HOME"
  [ -n "$commit" ] || refuse "a release is built from a git checkout"
  [ -z "$dirty" ] || refuse "the tree has changes that are not committed (git status): a release is built from a commit"
  named=$(git rev-parse --verify --quiet "$release^{commit}") || refuse "'$release' names no commit"
  [ "$named" = "$commit" ] || refuse "the tree is at $commit, not at '$release' ($named)"
  [ "$changelog_version" = "$version" ] ||
    refuse "the top entry of CHANGELOG.md is '${changelog_version:-none}', not $version"
  for tag in $(git tag --list 'v[0-9]*'); do
    [ "$(git rev-parse "$tag^{commit}")" != "$commit" ] || continue
    other=${tag#v}
    if [ "$(printf '%s\n' "$other" "$version" | sort -V | tail -1)" != "$version" ] || [ "$other" = "$version" ]; then
      refuse "version $version is not new: tag $tag is $other"
    fi
  done
  if [ -n "$check_only" ]; then
    echo "package.sh: release $version from $commit passes the checks"
    exit 0
  fi
fi

if [ "$what" != deb ] && [ -z "$sign" ]; then
  echo "package.sh: UNSIGNED: no Authenticode key is configured (MARROWFEN_SIGN_PKCS12 or MARROWFEN_SIGN_PKCS11_KEY), so neither the exe nor the MSI is signed" >&2
elif [ -n "$sign" ] && [ -z "${MARROWFEN_SIGN_TIMESTAMP_URL:-}" ]; then
  echo "package.sh: MARROWFEN_SIGN_TIMESTAMP_URL is not set: the signatures carry no timestamp and expire with the certificate" >&2
fi
[ -z "$dirty" ] || echo "package.sh: the tree has uncommitted changes: the packages hold them, and $commit does not" >&2
openpgp_configured || [ -n "$release" ] ||
  echo "package.sh: no OpenPGP key is configured (MARROWFEN_SIGN_OPENPGP_KEY or MARROWFEN_SIGN_OPENPGP_HOME): SHA256SUMS has no signature" >&2

# Each run's packages go into an empty folder, so SHA256SUMS lists what this run built.
if [ -z "$out" ]; then
  out=$root/build/packages
  rm -rf "$out"
elif [ -e "$out" ] && [ -n "$(ls -A "$out")" ]; then
  refuse "$out is not empty: each run writes into an empty folder"
fi
mkdir -p "$out" build

case "$what" in
  msi) build=windows ;;
  deb) build=linux ;;
  *) build=all ;;
esac
[ -n "$no_build" ] || bash scripts/build.sh "$build" >/dev/null

work=$(mktemp -d "$root/build/package-work.XXXXXX")
cleanup() {
  openpgp_stop
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/out"

# authenticode IN OUT: OUT is IN signed with the configured key. The password or PIN goes from
# its file to osslsigncode directly (-readpass), never through a command line or a variable. A
# token is reached through OpenSSL's pkcs11 engine, which loads the token's module.
authenticode() {
  local args=(sign)
  if [ "$sign" = pkcs12 ]; then
    args+=(-pkcs12 "$MARROWFEN_SIGN_PKCS12" -readpass "$MARROWFEN_SIGN_PASSWORD_FILE")
  else
    args+=(-pkcs11module "$MARROWFEN_SIGN_PKCS11_MODULE" -key "$MARROWFEN_SIGN_PKCS11_KEY"
      -certs "$MARROWFEN_SIGN_CERTS" -readpass "$MARROWFEN_SIGN_PIN_FILE")
  fi
  args+=(-h sha256 -n "Marrowfen Helper Service")
  [ -z "${MARROWFEN_SIGN_TIMESTAMP_URL:-}" ] || args+=(-ts "$MARROWFEN_SIGN_TIMESTAMP_URL")
  if ! osslsigncode "${args[@]}" -in "$1" -out "$2" >"$work/sign.log" 2>&1 || [ ! -s "$2" ]; then
    sed 's/^/  /' "$work/sign.log" >&2
    echo "package.sh: signing $(basename "$1") failed" >&2
    exit 1
  fi
}

build_msi() {
  local exe=${windows_exe:-build/windows/src/MarrowfenHelperService.exe}
  [ -f "$exe" ] || {
    echo "package.sh: no exe at $exe" >&2
    exit 1
  }
  # The exe is signed before it goes into the MSI: the installed file carries its own signature.
  # The cabinet keeps the file's date, so that is the commit's too.
  mkdir -p "$work/exe"
  if [ -n "$sign" ]; then
    authenticode "$exe" "$work/exe/MarrowfenHelperService.exe"
  else
    cp "$exe" "$work/exe/MarrowfenHelperService.exe"
  fi
  exe=$work/exe/MarrowfenHelperService.exe
  touch -d "@$SOURCE_DATE_EPOCH" "$exe"
  # wixl takes no absolute Source paths; relative ones are from here.
  exe=$(realpath --relative-to=. "$exe")
  local msi=$work/out/MarrowfenHelperService-$version-x64.msi
  # wixl may fail without a non-zero exit code; only a file it wrote counts.
  wixl -a x64 -D Version="$version" -D ServiceExe="$exe" -o "$work/service.msi" \
    packaging/windows/MarrowfenHelperService.wxs
  [ -s "$work/service.msi" ] || {
    echo "package.sh: wixl wrote no MSI" >&2
    exit 1
  }
  # wixl cannot mark a property Secure. Without that, Windows Installer drops SERVICEACCOUNT from
  # the command line of an install that elevates through UAC, and the service quietly runs as
  # LocalSystem; so it joins the secure list here.
  local secure
  secure=$(msiinfo export "$work/service.msi" Property | tr -d '\r' | sed -n 's/^SecureCustomProperties\t//p')
  msibuild "$work/service.msi" -q "UPDATE \`Property\` SET \`Value\` = 'SERVICEACCOUNT${secure:+;$secure}'
    WHERE \`Property\` = 'SecureCustomProperties'"
  # Tables are read whole before they are searched: grep -q on msiinfo's pipe would end it early
  # by SIGPIPE now and then, and pipefail take that for a failure.
  local table
  table=$(msiinfo export "$work/service.msi" Property)
  grep -q $'^SecureCustomProperties\tSERVICEACCOUNT' <<<"$table" || {
    echo "package.sh: SERVICEACCOUNT is not in SecureCustomProperties" >&2
    exit 1
  }
  # Nor has wixl an element for a service's failure actions (Windows Installer 5's
  # MsiServiceConfigFailureActions table, carried out by MsiConfigureServices between installing
  # and starting the service): restart 5 s after the first and the second failure, nothing after
  # the third, the count reset after a day. Event 5: at install and at reinstall.
  msibuild "$work/service.msi" -i packaging/windows/MsiServiceConfigFailureActions.idt
  msibuild "$work/service.msi" -q "INSERT INTO \`InstallExecuteSequence\` (\`Action\`, \`Condition\`, \`Sequence\`)
    VALUES ('MsiConfigureServices', 'VersionNT >= 600', 5850)"
  # wixl writes an expandable value as a plain string; "#%" makes it REG_EXPAND_SZ, the type the
  # event log reads EventMessageFile as.
  msibuild "$work/service.msi" -q "UPDATE \`Registry\` SET \`Value\` = '#%[#ServiceExe]'
    WHERE \`Name\` = 'EventMessageFile'"
  table=$(msiinfo export "$work/service.msi" Registry)
  grep -q $'\tEventMessageFile\t#%\\[#ServiceExe\\]\t' <<<"$table" || {
    echo "package.sh: EventMessageFile is not REG_EXPAND_SZ" >&2
    exit 1
  }
  # The summary's creation and save times are wixl's clock; they become the commit's (msitools
  # reads and writes them in local time). What still differs between two builds of one commit are
  # the product and package codes, new GUIDs each time, and the signatures, which hold their time.
  local when
  local -x TZ=UTC
  when=$(date -u -d "@$SOURCE_DATE_EPOCH" '+%Y/%m/%d %H:%M:%S')
  mkdir -p "$work/summary"
  msiinfo export "$work/service.msi" _SummaryInformation | tr -d '\r' |
    sed -E "s#^(12|13)\t.*#\1\t$when#" | sed 's/$/\r/' >"$work/summary/_SummaryInformation.idt"
  msibuild "$work/service.msi" -i "$work/summary/_SummaryInformation.idt"
  [ "$(msiinfo export "$work/service.msi" _SummaryInformation | tr -d '\r' | grep -cP "^1[23]\t\Q$when\E\$")" = 2 ] || {
    echo "package.sh: the MSI's summary times are not the commit's" >&2
    exit 1
  }
  if [ -n "$sign" ]; then
    authenticode "$work/service.msi" "$work/signed.msi"
    mv "$work/signed.msi" "$work/service.msi"
  fi
  mv "$work/service.msi" "$msi"
}

build_deb() {
  local name=marrowfen-helper-service
  local deb=$work/out/${name}_${version}_amd64.deb
  local tree=$work/deb
  local doc=$tree/usr/share/doc/$name
  # The release's folder for units: /lib/systemd/system on Debian 12, /usr/lib/systemd/system on 13.
  local unitdir
  unitdir=$(pkg-config --variable=systemdsystemunitdir systemd 2>/dev/null || true)
  if [ -z "$unitdir" ]; then
    echo "package.sh: pkg-config names no systemdsystemunitdir (scripts/install-deps.sh installs it)" >&2
    exit 1
  fi
  install -d "$tree/DEBIAN" "$tree/usr/sbin" "$tree$unitdir" "$doc" "$tree/usr/share/man/man8"
  install -m 0755 build/linux/src/$name "$tree/usr/sbin/$name"
  # As dh_strip does: no debug symbols, no build notes.
  strip --strip-unneeded --remove-section=.comment --remove-section=.note "$tree/usr/sbin/$name"
  install -m 0644 packaging/debian/$name.service "$tree$unitdir/$name.service"
  install -m 0644 packaging/debian/copyright "$doc/copyright"
  # The override is for a tag that Debian 12's lintian has and later ones dropped.
  local tag=package-supports-alternative-init-but-no-init.d-script
  if ! command -v lintian-explain-tags >/dev/null || lintian-explain-tags "$tag" >/dev/null 2>&1; then
    install -d "$tree/usr/share/lintian/overrides"
    sed "s#@UNIT@#${unitdir#/}/$name.service#" packaging/debian/lintian-overrides \
      >"$tree/usr/share/lintian/overrides/$name"
    chmod 0644 "$tree/usr/share/lintian/overrides/$name"
  fi
  gzip -9n <packaging/debian/$name.8 >"$tree/usr/share/man/man8/$name.8.gz"
  # A package without a Debian revision is native, and its Debian changelog is changelog.gz. Its
  # entry is CHANGELOG.md's top one when that is this version's.
  {
    echo "$name ($version) unstable; urgency=medium"
    echo
    if [ "$changelog_version" = "$version" ]; then
      changelog_entry
    else
      echo "  * Not a release: CHANGELOG.md has no entry for $version."
    fi
    echo
    echo " -- $(sed -n 's/^Maintainer: //p' packaging/debian/control)  $(date -u -R -d "@$SOURCE_DATE_EPOCH")"
  } | gzip -9n >"$doc/changelog.gz"
  chmod 0644 "$tree/usr/share/man/man8/$name.8.gz" "$doc/changelog.gz"
  install -m 0755 packaging/debian/postinst packaging/debian/prerm packaging/debian/postrm "$tree/DEBIAN/"

  # dpkg-shlibdeps wants a source tree around it to read the package list from.
  mkdir -p "$work/shlibs/debian"
  printf 'Source: %s\n\nPackage: %s\nArchitecture: amd64\n' "$name" "$name" >"$work/shlibs/debian/control"
  local depends
  depends=$(cd "$work/shlibs" && dpkg-shlibdeps -O "$tree/usr/sbin/$name" | sed -n 's/^shlibs:Depends=//p')
  [ -n "$depends" ] || {
    echo "package.sh: dpkg-shlibdeps found no dependencies" >&2
    exit 1
  }
  # As dpkg-gencontrol counts it, and the same on every file system: a KiB for each folder and
  # link, and each file's size in KiB, rounded up.
  local size
  # Everything but DEBIAN/: the unit is under lib/ on Debian 12 and under usr/lib/ on Debian 13.
  size=$(cd "$tree" && find . -mindepth 1 \( -path ./DEBIAN -prune \) -o -printf '%y %s\n' |
    awk '{ n += $1 == "f" ? int(($2 + 1023) / 1024) : 1 } END { print n }')
  sed -e "s/@VERSION@/$version/" -e "s/@INSTALLED_SIZE@/$size/" -e "s/@DEPENDS@/$depends/" \
    packaging/debian/control >"$tree/DEBIAN/control"
  (cd "$tree" && find . -path ./DEBIAN -prune -o -type f -printf "%P\n" | LC_ALL=C sort | xargs md5sum >DEBIAN/md5sums)
  chmod 0644 "$tree/DEBIAN/control" "$tree/DEBIAN/md5sums"
  find "$tree" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
  dpkg-deb --root-owner-group -Zxz --build "$tree" "$work/package.deb" >/dev/null
  mv "$work/package.deb" "$deb"
}

# changelog_entry: the items of CHANGELOG.md's top entry as Debian changelog lines: "- " starts
# an item ("  * "), an indented line goes on with it, the rest is left out.
changelog_entry() {
  awk '/^## / { if (seen) exit; seen = 1; next }
    seen && /^- / { sub(/^- /, ""); print "  * " $0; next }
    seen && /^  +[^ ]/ { sub(/^ +/, ""); print "    " $0 }' CHANGELOG.md
}

# build_info: what the packages were built from and with.
build_info() {
  local file=$work/out/marrowfen-helper-service_$version.buildinfo
  {
    echo "Version: $version"
    echo "Commit: ${commit:-none (not a git checkout)}${dirty:+ with uncommitted changes}"
    echo "Source-Date: $SOURCE_DATE_EPOCH ($(date -u -R -d "@$SOURCE_DATE_EPOCH"))"
    echo "Packages: $(cd "$work/out" && ls -- *.msi *.deb 2>/dev/null | tr '\n' ' ' | sed 's/ $//')"
    echo "Build-Host: $(. /etc/os-release && echo "$PRETTY_NAME") $(uname -m)"
    echo "GCC: $(gcc -dumpfullversion 2>/dev/null || echo none)"
    echo "MinGW-w64-GCC: $(x86_64-w64-mingw32-g++-posix -dumpfullversion 2>/dev/null || echo none)"
    echo "Boost: $(sed -n 's/^#define BOOST_LIB_VERSION "\(.*\)"/\1/p' /usr/include/boost/version.hpp 2>/dev/null | tr _ .)"
    echo "nghttp2: $(pkg-config --modversion libnghttp2 2>/dev/null || echo none)"
    echo "nghttp2-MinGW: $(sed -n 's/^#define NGHTTP2_VERSION "\(.*\)"/\1/p' .deps/mingw/include/nghttp2/nghttp2ver.h 2>/dev/null)"
    echo "Signing: ${sign:-none}${MARROWFEN_SIGN_TIMESTAMP_URL:+, timestamped}"
    echo "Installed-Debian-Packages:"
    dpkg-query -W -f='${db:Status-Abbrev} ${binary:Package} (= ${Version})\n' | awk '$1 == "ii" { print " " $2, $3, $4 }' |
      LC_ALL=C sort
  } >"$file"
}

if [ "$what" != deb ]; then build_msi; fi
if [ "$what" != msi ]; then build_deb; fi
build_info
# Exactly this run's packages: sha256sum -c SHA256SUMS checks them.
(
  cd "$work/out"
  shopt -s nullglob
  packages=(*.msi *.deb)
  sha256sum -- "${packages[@]}" >SHA256SUMS
)
if openpgp_configured; then
  openpgp_start package.sh "$work"
  if ! gpg_sign --armor --detach-sign --output "$work/out/SHA256SUMS.asc" "$work/out/SHA256SUMS" >"$work/gpg.log" 2>&1; then
    sed 's/^/  /' "$work/gpg.log" >&2
    refuse "gpg cannot sign SHA256SUMS with the OpenPGP key"
  fi
  # The key's public part goes with the release, for users who do not have it yet.
  gpg_base --armor --export ${MARROWFEN_SIGN_OPENPGP_KEY_ID:+"$MARROWFEN_SIGN_OPENPGP_KEY_ID"} \
    >"$work/out/marrowfen-release-key.asc"
  echo "package.sh: SHA256SUMS.asc is signed by $(openpgp_fingerprint)" >&2
  openpgp_stop
fi
mv "$work/out"/* "$out/"
(
  cd "$out"
  shopt -s nullglob
  for file in *.msi *.deb; do echo "$out/$file"; done
)
