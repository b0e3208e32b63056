#!/usr/bin/env bash
# Makes a throwaway code-signing set for the check run of
# scripts/package-windows.sh, never for shipping:
#   FOLDER/ca.pem        a test CA (its key is deleted once it has signed)
#   FOLDER/signing.p12   a code-signing certificate issued by it, with its key
#   FOLDER/password      the PKCS#12 file's password, random, readable by the
#                        owner only
#   scripts/make-test-signing.sh FOLDER
set -euo pipefail
folder=${1:?usage: make-test-signing.sh FOLDER}
rm -rf "$folder"
mkdir -p "$folder"
chmod 700 "$folder"
cd "$folder"
umask 077
openssl rand -hex 24 >password
openssl req -x509 -newkey rsa:3072 -nodes -keyout ca.key -out ca.pem -days 2 -sha256 \
  -subj "/CN=emailClient test CA (check run only)" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
openssl req -newkey rsa:3072 -nodes -keyout signing.key -out signing.csr \
  -subj "/CN=emailClient test signing (check run only)" 2>/dev/null
printf 'basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n' >signing.ext
openssl x509 -req -in signing.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -sha256 \
  -extfile signing.ext -out signing.pem 2>/dev/null
openssl pkcs12 -export -inkey signing.key -in signing.pem -certfile ca.pem \
  -passout file:password -out signing.p12
rm -f ca.key signing.key signing.csr signing.ext signing.pem ca.srl
chmod 644 ca.pem
echo "make-test-signing: $folder/signing.p12 (test CA $folder/ca.pem)" >&2
