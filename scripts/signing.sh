# Sourced by package.sh and apt-repo.sh: the signing settings they know, and OpenPGP signatures
# with the release key.
#
# Authenticode (the exe and the MSI), with one of:
#   MARROWFEN_SIGN_PKCS12           a PKCS#12 file (.p12/.pfx): the certificate, its key, the chain
#   MARROWFEN_SIGN_PASSWORD_FILE    that file's password, on one line
# or, for a key on a hardware token or HSM:
#   MARROWFEN_SIGN_PKCS11_MODULE    the token's PKCS#11 module (opensc-pkcs11.so, libsofthsm2.so, ...)
#   MARROWFEN_SIGN_PKCS11_KEY       the key's PKCS#11 URI (pkcs11:token=...;object=...;type=private)
#   MARROWFEN_SIGN_CERTS            the certificate and its chain, PEM
#   MARROWFEN_SIGN_PIN_FILE         the token's PIN, on one line
# and
#   MARROWFEN_SIGN_TIMESTAMP_URL    an RFC 3161 timestamp server
# OpenPGP (SHA256SUMS.asc and the apt repository), with one of:
#   MARROWFEN_SIGN_OPENPGP_KEY      an exported secret key (gpg --export-secret-keys --armor)
#   MARROWFEN_SIGN_OPENPGP_HOME     a GnuPG home that holds the key
# and
#   MARROWFEN_SIGN_OPENPGP_KEY_ID   which key of the home signs (optional: gpg's default key)
#   MARROWFEN_SIGN_OPENPGP_PASSPHRASE_FILE  the key's passphrase, on one line (none: no passphrase)

sign_settings=(MARROWFEN_SIGN_PKCS12 MARROWFEN_SIGN_PASSWORD_FILE MARROWFEN_SIGN_PKCS11_MODULE
  MARROWFEN_SIGN_PKCS11_KEY MARROWFEN_SIGN_CERTS MARROWFEN_SIGN_PIN_FILE MARROWFEN_SIGN_TIMESTAMP_URL
  MARROWFEN_SIGN_OPENPGP_KEY MARROWFEN_SIGN_OPENPGP_HOME MARROWFEN_SIGN_OPENPGP_KEY_ID
  MARROWFEN_SIGN_OPENPGP_PASSPHRASE_FILE)

# check_sign_settings TOOL: a MARROWFEN_SIGN_ variable that is not one of the above is a typo, and
# a typo must not quietly give an unsigned build.
check_sign_settings() {
  local name known bad=
  for name in $(compgen -e MARROWFEN_SIGN_ || true); do
    for known in "${sign_settings[@]}"; do [ "$name" != "$known" ] || continue 2; done
    echo "$1: $name is not a setting (known: ${sign_settings[*]})" >&2
    bad=yes
  done
  [ -z "$bad" ] || exit 1
}

# need_readable TOOL SETTING...: each names a readable file.
need_readable() {
  local tool=$1 setting
  shift
  for setting in "$@"; do
    [ -r "${!setting:-}" ] || {
      echo "$tool: $setting must name a readable file" >&2
      exit 1
    }
  done
}

# openpgp_configured: a release key is set.
openpgp_configured() { [ -n "${MARROWFEN_SIGN_OPENPGP_KEY:-}${MARROWFEN_SIGN_OPENPGP_HOME:-}" ]; }

# openpgp_check TOOL: the settings make sense, before anything is built.
openpgp_check() {
  local tool=$1
  [ -z "${MARROWFEN_SIGN_OPENPGP_KEY:-}" ] || [ -z "${MARROWFEN_SIGN_OPENPGP_HOME:-}" ] || {
    echo "$tool: set MARROWFEN_SIGN_OPENPGP_KEY or MARROWFEN_SIGN_OPENPGP_HOME, not both" >&2
    exit 1
  }
  [ -z "${MARROWFEN_SIGN_OPENPGP_KEY:-}" ] || need_readable "$tool" MARROWFEN_SIGN_OPENPGP_KEY
  [ -z "${MARROWFEN_SIGN_OPENPGP_HOME:-}" ] || [ -d "$MARROWFEN_SIGN_OPENPGP_HOME" ] || {
    echo "$tool: MARROWFEN_SIGN_OPENPGP_HOME must name a GnuPG home folder" >&2
    exit 1
  }
  [ -z "${MARROWFEN_SIGN_OPENPGP_PASSPHRASE_FILE:-}" ] ||
    need_readable "$tool" MARROWFEN_SIGN_OPENPGP_PASSPHRASE_FILE
  command -v gpg >/dev/null || {
    echo "$tool: OpenPGP signing needs gpg (bash scripts/install-deps.sh)" >&2
    exit 1
  }
}

# openpgp_start TOOL WORK: gpg_sign ARGS... then signs with the release key. A key file is
# imported into a home of its own under WORK; openpgp_stop ends that home's agent.
openpgp_home=
openpgp_own_home=
openpgp_start() {
  local tool=$1 work=$2
  if [ -n "${MARROWFEN_SIGN_OPENPGP_KEY:-}" ]; then
    openpgp_home=$work/gnupg
    openpgp_own_home=yes
    install -d -m 0700 "$openpgp_home"
    if ! gpg_base --import "$MARROWFEN_SIGN_OPENPGP_KEY" >"$work/gpg.log" 2>&1; then
      sed 's/^/  /' "$work/gpg.log" >&2
      echo "$tool: gpg cannot import MARROWFEN_SIGN_OPENPGP_KEY" >&2
      exit 1
    fi
  else
    openpgp_home=$MARROWFEN_SIGN_OPENPGP_HOME
  fi
}
openpgp_stop() {
  [ -z "$openpgp_own_home" ] || gpgconf --homedir "$openpgp_home" --kill gpg-agent 2>/dev/null || true
  openpgp_own_home=
}
gpg_base() { gpg --homedir "$openpgp_home" --batch --no-tty --quiet "$@"; }
# The passphrase goes from its file to gpg directly, never through a command line.
gpg_sign() {
  local args=(--pinentry-mode loopback --digest-algo SHA512)
  if [ -n "${MARROWFEN_SIGN_OPENPGP_PASSPHRASE_FILE:-}" ]; then
    args+=(--passphrase-file "$MARROWFEN_SIGN_OPENPGP_PASSPHRASE_FILE")
  else
    args+=(--passphrase '')
  fi
  [ -z "${MARROWFEN_SIGN_OPENPGP_KEY_ID:-}" ] || args+=(--local-user "$MARROWFEN_SIGN_OPENPGP_KEY_ID")
  gpg_base "${args[@]}" "$@"
}
# openpgp_fingerprint: the signing key's fingerprint.
openpgp_fingerprint() {
  gpg_base --with-colons --list-secret-keys ${MARROWFEN_SIGN_OPENPGP_KEY_ID:+"$MARROWFEN_SIGN_OPENPGP_KEY_ID"} |
    awk -F: '$1 == "fpr" { print $10; exit }'
}
