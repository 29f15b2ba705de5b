#!/usr/bin/env bash
# Makes the certificates and the signed, unsigned and damaged copies of the signature sample
# program that the win32 signature tests check. Runs natively (openssl, osslsigncode, python3).
#   make_signed_samples.sh SAMPLE_EXE OUT_DIR
# OUT_DIR receives, for each certificate NAME, NAME.pem and NAME.sha256 (its SHA-256 thumbprint in
# lower-case hex), and the programs:
#   good.exe             signed by "publisher"
#   other.exe            signed by another publisher
#   copycat.exe          signed by a certificate that copies the publisher's name and serial number
#   renewed.exe          signed by the publisher's next certificate (same name, new key)
#   unsigned.exe         the sample as built
#   tampered_code.exe    good.exe with one byte of its code changed
#   tampered_sig.exe     good.exe with one byte of its signature value changed
#   appended.exe         good.exe with data added after the signature
#   hidden_in_table.exe  good.exe with data added inside its certificate table (headers adjusted)
set -euo pipefail
sample=$1
out=$2
work="$out.tmp.$$"
rm -rf "$work"
mkdir -p "$work"
cd "$work"

make_cert() {  # NAME SUBJECT SERIAL
  openssl req -x509 -newkey rsa:2048 -sha256 -nodes -days 3650 -subj "$2" -set_serial "$3" \
    -addext "keyUsage=critical,digitalSignature" -addext "extendedKeyUsage=codeSigning" \
    -keyout "$1.key" -out "$1.pem" 2>/dev/null
  openssl x509 -in "$1.pem" -noout -fingerprint -sha256 | sed 's/.*=//; s/://g' | tr 'A-F' 'a-f' > "$1.sha256"
}
sign() {  # CERT OUTPUT
  osslsigncode sign -certs "$1.pem" -key "$1.key" -h sha256 -n "Signature sample" -in "$sample" -out "$2" >/dev/null
}

make_cert publisher "/O=Test Publisher/CN=Test Publisher Code Signing" 4660
make_cert other "/O=Another Publisher/CN=Another Publisher Code Signing" 4661
make_cert copycat "/O=Test Publisher/CN=Test Publisher Code Signing" 4660
make_cert renewed "/O=Test Publisher/CN=Test Publisher Code Signing" 4662

sign publisher good.exe
sign other other.exe
sign copycat copycat.exe
sign renewed renewed.exe
cp "$sample" unsigned.exe

python3 - <<'PY'
import struct

good = bytearray(open("good.exe", "rb").read())
pe = struct.unpack_from("<I", good, 0x3C)[0]
sections = struct.unpack_from("<H", good, pe + 6)[0]
optional_size = struct.unpack_from("<H", good, pe + 20)[0]
optional = pe + 24
magic = struct.unpack_from("<H", good, optional)[0]
directories = optional + (96 if magic == 0x10B else 112)
security = directories + 4 * 8
table, table_size = struct.unpack_from("<II", good, security)
assert table + table_size == len(good), "signature is not last"

# One byte in the middle of the first section's raw data.
first = optional + optional_size
raw_size, raw_pointer = struct.unpack_from("<II", good, first + 16)
code = bytearray(good)
code[raw_pointer + raw_size // 2] ^= 0x01
open("tampered_code.exe", "wb").write(code)

# One byte of the signature value, which ends the PKCS#7 encoding (no unsigned attributes).
der = table + 8
assert good[der] == 0x30 and good[der + 1] == 0x82
der_end = der + 4 + struct.unpack_from(">H", good, der + 2)[0]
signature = bytearray(good)
signature[der_end - 16] ^= 0x01
open("tampered_sig.exe", "wb").write(signature)

open("appended.exe", "wb").write(good + b"data after the signature\0" * 4)

hidden = bytearray(good) + b"HIDDEN DATA IN THE TABLE" * 8
extra = len(hidden) - len(good)
assert extra % 8 == 0
struct.pack_into("<I", hidden, security + 4, table_size + extra)
entry_length = struct.unpack_from("<I", hidden, table)[0]
struct.pack_into("<I", hidden, table, entry_length + extra)
open("hidden_in_table.exe", "wb").write(hidden)
PY

rm -f ./*.key
cd ..
rm -rf "$out"
mv "$work" "$out"
