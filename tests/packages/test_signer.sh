# Sourced by the package tests: a throw-away code-signing PKI made with openssl, and a local
# RFC 3161 timestamp server, so that package.sh's signing path runs in every test run.
#
#   make_test_signer DIR   writes DIR/ca.pem (the root to verify against), DIR/signer.p12 (the
#                          publisher's certificate and key) and DIR/signer.pass (its password),
#                          and points package.sh's settings at them
#   start_test_tsa DIR     serves timestamps signed by DIR/tsa.pem (issued by DIR/ca.pem) on a
#                          free port of 127.0.0.1; sets test_tsa_url and test_tsa_pid
#   make_test_token DIR    a SoftHSM2 token with the signer's key, and the settings for it
#   make_test_openpgp DIR NAME  an OpenPGP release key made for the run

make_test_signer() {
  local dir=$1
  mkdir -p "$dir"
  openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 2 -keyout "$dir/ca.key" -out "$dir/ca.pem" \
    -subj "/O=Marrowfen Test/CN=Marrowfen Test Code Signing Root" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
  issue_test_cert "$dir" signer "/O=Marrowfen Test/CN=Marrowfen Test Publisher" codeSigning
  # The password never reaches a command line: openssl and osslsigncode read it from the file.
  (umask 077 && openssl rand -hex 24 >"$dir/signer.pass")
  openssl pkcs12 -export -inkey "$dir/signer.key" -in "$dir/signer.pem" -certfile "$dir/ca.pem" \
    -name "Marrowfen Test Publisher" -passout "file:$dir/signer.pass" -out "$dir/signer.p12"
  rm -f "$dir/signer.key"
  export MARROWFEN_SIGN_PKCS12=$dir/signer.p12
  export MARROWFEN_SIGN_PASSWORD_FILE=$dir/signer.pass
}

# issue_test_cert DIR NAME SUBJECT EXTENDED_KEY_USAGE: DIR/NAME.pem and DIR/NAME.key, issued by
# DIR/ca.pem.
issue_test_cert() {
  local dir=$1 name=$2 subject=$3 usage=$4
  openssl req -newkey rsa:2048 -nodes -sha256 -keyout "$dir/$name.key" -out "$dir/$name.csr" \
    -subj "$subject" 2>/dev/null
  printf '%s\n' basicConstraints=critical,CA:FALSE keyUsage=critical,digitalSignature \
    "extendedKeyUsage=critical,$usage" subjectKeyIdentifier=hash authorityKeyIdentifier=keyid \
    >"$dir/$name.ext"
  openssl x509 -req -sha256 -days 2 -in "$dir/$name.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" \
    -set_serial "0x$(openssl rand -hex 8)" -extfile "$dir/$name.ext" -out "$dir/$name.pem" 2>/dev/null
  rm -f "$dir/$name.csr" "$dir/$name.ext"
}

start_test_tsa() {
  local dir=$1
  issue_test_cert "$dir" tsa "/O=Marrowfen Test/CN=Marrowfen Test Timestamps" timeStamping
  cat >"$dir/tsa.cnf" <<CNF
[ tsa ]
default_tsa = test_tsa
[ test_tsa ]
serial = $dir/tsa.serial
crypto_device = builtin
signer_cert = $dir/tsa.pem
signer_key = $dir/tsa.key
certs = $dir/ca.pem
signer_digest = sha256
default_policy = 1.3.6.1.4.1.55555.1
digests = sha256, sha384, sha512
accuracy = secs:1
ordering = no
tsa_name = no
ess_cert_id_chain = no
ess_cert_id_alg = sha256
CNF
  echo 01 >"$dir/tsa.serial"
  # One HTTP/1.0 exchange per connection: the query (application/timestamp-query) in, the
  # reply (application/timestamp-reply) out, made by openssl ts.
  cat >"$dir/tsa.sh" <<'RESPONDER'
set -u
dir=$1
length=0
while IFS= read -r line; do
  line=${line%$'\r'}
  [ -n "$line" ] || break
  case "${line,,}" in content-length:*) length=${line#*:}; length=${length// /} ;; esac
done
query=$(mktemp "$dir/query.XXXXXX")
head -c "$length" >"$query"
if openssl ts -reply -config "$dir/tsa.cnf" -queryfile "$query" -out "$query.tsr" 2>/dev/null; then
  printf 'HTTP/1.0 200 OK\r\nContent-Type: application/timestamp-reply\r\nContent-Length: %s\r\n\r\n' \
    "$(stat -c %s "$query.tsr")"
  cat "$query.tsr"
else
  printf 'HTTP/1.0 400 Bad Request\r\nContent-Length: 0\r\n\r\n'
fi
rm -f "$query" "$query.tsr"
RESPONDER
  # A free port: socat takes the first one that it can listen on.
  local port
  for port in $(shuf -i 20000-40000 -n 20); do
    socat "TCP-LISTEN:$port,bind=127.0.0.1,reuseaddr,fork" "EXEC:bash $dir/tsa.sh $dir" 2>"$dir/tsa.log" &
    test_tsa_pid=$!
    if wait_until 10 tsa_settled "$port" "$test_tsa_pid" && process_runs "$test_tsa_pid"; then
      test_tsa_url=http://127.0.0.1:$port/
      return 0
    fi
    kill "$test_tsa_pid" 2>/dev/null || true
    wait "$test_tsa_pid" 2>/dev/null || true
  done
  echo "no port for the test timestamp server" >&2
  return 1
}

# tsa_settled PORT PID: the server listens, or has ended (the port was taken).
tsa_settled() { process_gone "$2" || (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# make_test_token DIR: a SoftHSM2 token in DIR/tokens holding the key of DIR/signer.pem (made by
# make_test_signer, which must come first), its PIN in DIR/token.pin, and package.sh's settings
# pointed at it instead of the PKCS#12 file.
make_test_token() {
  local dir=$1
  install -d -m 0700 "$dir/tokens"
  printf 'directories.tokendir = %s\nobjectstore.backend = file\nlog.level = ERROR\n' "$dir/tokens" \
    >"$dir/softhsm2.conf"
  export SOFTHSM2_CONF=$dir/softhsm2.conf
  (umask 077 && openssl rand -hex 8 >"$dir/token.pin" && openssl rand -hex 8 >"$dir/token.so-pin")
  # softhsm2-util takes PINs on its command line only; these are the throw-away token's.
  softhsm2-util --init-token --free --label "Marrowfen Test" --pin "$(cat "$dir/token.pin")" \
    --so-pin "$(cat "$dir/token.so-pin")" >/dev/null
  # The key goes in from the PKCS#12 file, as PKCS#8, and leaves no copy outside the token.
  (umask 077 && openssl pkcs12 -in "$dir/signer.p12" -passin "file:$dir/signer.pass" -nocerts -nodes |
    openssl pkcs8 -topk8 -nocrypt -out "$dir/token-key.pem")
  softhsm2-util --import "$dir/token-key.pem" --token "Marrowfen Test" --label "Marrowfen Test Publisher" \
    --id 01 --pin "$(cat "$dir/token.pin")" >/dev/null
  rm -f "$dir/token-key.pem"
  cat "$dir/signer.pem" "$dir/ca.pem" >"$dir/signer-chain.pem"
  unset MARROWFEN_SIGN_PKCS12 MARROWFEN_SIGN_PASSWORD_FILE
  export MARROWFEN_SIGN_PKCS11_MODULE=/usr/lib/softhsm/libsofthsm2.so
  export MARROWFEN_SIGN_PKCS11_KEY="pkcs11:token=Marrowfen%20Test;object=Marrowfen%20Test%20Publisher;type=private"
  export MARROWFEN_SIGN_CERTS=$dir/signer-chain.pem
  export MARROWFEN_SIGN_PIN_FILE=$dir/token.pin
}

# make_test_openpgp DIR NAME: an OpenPGP signing key made for the run (ed25519, a day long) in a
# GnuPG home DIR/NAME.home, with its passphrase in DIR/NAME.pass, exported as DIR/NAME.key (secret,
# armored, as a release manager keeps it) and DIR/NAME.gpg (the public keyring users get); its
# fingerprint in DIR/NAME.fpr.
make_test_openpgp() {
  local dir=$1 name=$2
  local home=$dir/$name.home
  install -d -m 0700 "$home"
  (umask 077 && openssl rand -hex 16 >"$dir/$name.pass")
  local gpg=(gpg --homedir "$home" --batch --no-tty --quiet --pinentry-mode loopback
    --passphrase-file "$dir/$name.pass")
  "${gpg[@]}" --quick-gen-key "Marrowfen Test Release ($name) <release@marrowfen.invalid>" ed25519 sign 1d
  "${gpg[@]}" --with-colons --list-secret-keys | awk -F: '$1 == "fpr" { print $10; exit }' >"$dir/$name.fpr"
  "${gpg[@]}" --armor --export-secret-keys "$(cat "$dir/$name.fpr")" >"$dir/$name.key"
  "${gpg[@]}" --export "$(cat "$dir/$name.fpr")" >"$dir/$name.gpg"
}

# stop_test_openpgp DIR NAME: ends the agent of that key's home.
stop_test_openpgp() { gpgconf --homedir "$1/$2.home" --kill gpg-agent 2>/dev/null || true; }
