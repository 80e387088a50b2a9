#!/usr/bin/env python3
"""Encrypted NTFS files read decrypted through the Windows certificate
store, under Wine.  openssl makes an RSA key with its certificate and a
PKCS #12 file; each file's key (FEK) is wrapped with `openssl pkeyutl`
(bytes reversed, as CryptoAPI keeps them) into a "$EFS" value built here;
`openssl enc -nopad` encrypts every sector with the vector of its offset.
ntfs-3g sets the "$EFS" value with its raw setter, writes the ciphertext
and cuts the file to its plain length (the last sector's ciphertext stays
in the slack).  efs_keys puts the certificate and key into the user's "MY"
store; then fsdrv's cat must give the plain text (AES-256 and 3DES, read
whole and in pieces that start and end inside sectors, the key found in
the data-decryption list or only in the recovery list), 0x40014 for a
file whose key is wrapped for another certificate or is a DESX key, and
0x40011 for a single-DES key.

    ntfs_efs_wine.py FSDRV.EXE EFS_KEYS.EXE   (WINEPREFIX and WZT_WINE set)
"""
import hashlib
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ntfs_write import Checks, run  # noqa: E402

TOOLS = ('openssl', 'mkntfs', 'ntfs-3g', 'istat')
SECTOR = 512
CLUSTER = 4096
PASSWORD = 'efs-test'
# Seeds of the sector vectors (EFS format constants): DES family, AES-256.
DES_SEED = (0x169119629891AD13, 0)
AES_SEED = (0x5816657BE9161312, 0x1989ADBE44918961)
ALGORITHMS = {
    # identifier, key length, openssl cipher, block size, seed
    '3des': (0x6603, 24, 'des-ede3-cbc', 8, DES_SEED),
    'aes': (0x6610, 32, 'aes-256-cbc', 16, AES_SEED),
    'desx': (0x6604, 24, None, 8, DES_SEED),
    'des': (0x6601, 8, None, 8, DES_SEED),
}


def imports_whole(key):
    """Whether Wine's PKCS #12 import keeps the private key whole.  It
    copies the key's values in turn, each only when its DER form is as long
    as its field: 128 bytes for the primes, their exponents and the
    coefficient, 256 for the private exponent, which comes last.  At the
    first one shorter, in about one key of twenty, it stops, leaves the
    rest unset and still answers success.  Where the rest holds an exponent
    of a prime or the coefficient, every decryption with the key fails,
    although the certificate finds it."""
    der = run(['openssl', 'rsa', '-in', key, '-traditional', '-outform', 'DER']).stdout
    listing = run(['openssl', 'asn1parse', '-inform', 'DER'], data=der).stdout.decode()
    # version, modulus, public exponent, private exponent, the two primes,
    # their exponents, the coefficient
    lengths = [int(length) for length in re.findall(r'l=\s*(\d+) prim: INTEGER', listing)]
    return len(lengths) == 9 and lengths[3] >= 256 and all(length >= 128 for length in lengths[4:])


def make_identity(work, name, imported=False):
    """An RSA key and a self-signed certificate: (key pem, cert pem, SHA-1
    of the DER certificate).  A key to be `imported` into Wine's store is
    made again until the import keeps it whole."""
    key = os.path.join(work, name + '.key')
    cert = os.path.join(work, name + '.crt')
    for _ in range(100):
        run(['openssl', 'req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', key, '-out', cert, '-days', '3650',
             '-subj', '/CN=' + name])
        if not imported or imports_whole(key):
            break
    else:
        raise RuntimeError('no key that the import keeps whole in 100 tries')
    der = run(['openssl', 'x509', '-in', cert, '-outform', 'DER']).stdout
    return key, cert, hashlib.sha1(der).digest()


def wrap_key(work, cert, blob):
    """The FEK blob encrypted with the certificate's public key, little-endian as CryptoAPI takes it."""
    source = os.path.join(work, 'fek.bin')
    with open(source, 'wb') as f:
        f.write(blob)
    wrapped = run(['openssl', 'pkeyutl', '-encrypt', '-certin', '-inkey', cert, '-in', source]).stdout
    return wrapped[::-1]


def key_entry(thumbprint, wrapped):
    """A key-list entry: a certificate credential (type 3) naming the
    thumbprint, and the wrapped key."""
    thumbprint_header = struct.pack('<IIIII', 0x14, len(thumbprint), 0, 0, 0) + thumbprint
    credential = struct.pack('<IIIII', 0x18 + len(thumbprint_header), 0, 3, 0, 0x18) + bytes(4) + thumbprint_header
    credential += bytes(-len(credential) % 8)
    entry_length = 16 + len(credential) + len(wrapped)
    return struct.pack('<IIII', entry_length, 16, len(wrapped), 16 + len(credential)) + credential + wrapped


def efs_value(decryption, recovery):
    """A "$EFS" value with a data-decryption and a data-recovery key list
    (each a list of entries; an empty one is left out)."""
    header_length = 0x48
    lists, offsets = b'', []
    for entries in (decryption, recovery):
        offsets.append(header_length + len(lists) if entries else 0)
        if entries:
            lists += struct.pack('<I', len(entries)) + b''.join(entries)
    total = header_length + len(lists)
    return struct.pack('<IIII', total, 0, 2, 0) + bytes(0x30) + struct.pack('<II', *offsets) + lists


def encrypt_sectors(work, algorithm, key, plain):
    """The plain text padded to whole sectors, each encrypted with the vector of its offset."""
    _, _, cipher, block, seed = ALGORITHMS[algorithm]
    padded = plain + bytes(-len(plain) % SECTOR)
    source = os.path.join(work, 'sector.bin')
    out = b''
    for offset in range(0, len(padded), SECTOR):
        with open(source, 'wb') as f:
            f.write(padded[offset:offset + SECTOR])
        iv = struct.pack('<QQ', (seed[0] + offset) % (1 << 64), (seed[1] + offset) % (1 << 64))[:block]
        out += run(['openssl', 'enc', '-' + cipher, '-nopad', '-K', key.hex(), '-iv', iv.hex(), '-in', source]).stdout
    return out


def make_image(work, files):
    """A volume holding each file's ciphertext, cut to its plain length, with its "$EFS" value."""
    image = os.path.join(work, 'efs.img')
    with open(image, 'wb') as f:
        f.truncate(16 << 20)
    run(['mkntfs', '-F', '-Q', '-q', '-c', str(CLUSTER), image])
    mount = os.path.join(work, 'mnt')
    os.makedirs(mount, exist_ok=True)
    run(['ntfs-3g', image, mount])
    try:
        for name in files:
            open(os.path.join(mount, name), 'wb').close()
    finally:
        run(['umount', mount])
    # The raw setter marks the file encrypted (it may answer with an error
    # after doing so); the empty data stream then takes the ciphertext as
    # it is written and keeps the last sector's in the slack.
    run(['ntfs-3g', '-o', 'efs_raw', image, mount])
    try:
        for name, (stored, length, value) in files.items():
            target = os.path.join(mount, name)
            try:
                os.setxattr(target, 'system.ntfs_efsinfo', value)
            except OSError:
                pass
            with open(target, 'r+b') as f:
                f.write(stored)
            os.truncate(target, length)
    finally:
        run(['umount', mount])
    return image


def main():
    fsdrv, efs_keys = sys.argv[1], sys.argv[2]
    wine = os.environ.get('WZT_WINE', 'wine')
    path = os.environ.get('PATH', '') + ':/usr/sbin:/sbin'
    missing = [tool for tool in TOOLS if not shutil.which(tool, path=path)]
    if missing:
        print('missing tools:', ' '.join(missing))
        sys.exit(1)
    checks = Checks()
    work = tempfile.mkdtemp(prefix='ntfs-efs-')
    try:
        key, cert, thumbprint = make_identity(work, 'user', imported=True)
        _, other_cert, other_thumbprint = make_identity(work, 'other')
        pfx = os.path.join(work, 'user.pfx')
        run(['openssl', 'pkcs12', '-export', '-inkey', key, '-in', cert, '-out', pfx, '-passout', 'pass:' + PASSWORD,
             '-keypbe', 'PBE-SHA1-3DES', '-certpbe', 'PBE-SHA1-3DES', '-macalg', 'sha1'])
        # name -> (algorithm, the key lists (data decryption, recovery),
        # each a list of (certificate, thumbprint), plain text, what fsdrv
        # answers); the plain texts end inside a sector.
        user, other = (cert, thumbprint), (other_cert, other_thumbprint)
        cases = {
            'aes.txt': ('aes', ([user], []), bytes((k * 7 + 3) % 251 for k in range(1400)), None),
            '3des.txt': ('3des', ([user], []), bytes((k * 13 + 5) % 241 for k in range(2100)), None),
            # Sectors whose plain text ends as block padding would.
            'padlike.txt': ('aes', ([user], []), (bytes(511) + b'\x01') + (bytes(496) + bytes([16]) * 16) + b'end', None),
            # The user's key found only through the recovery list.
            'recovery.txt': ('aes', ([other], [user]), b'through the recovery list' * 40, None),
            'recovery-only.txt': ('3des', ([], [other, user]), b'only a recovery list' * 60, None),
            'other.txt': ('aes', ([other], [other]), b'for another certificate' * 30, b'error 0x40014'),
            'desx.txt': ('desx', ([user], []), b'a DESX key' * 70, b'error 0x40014'),
            # A key the store unwraps for an algorithm EFS readers refuse.
            'des.txt': ('des', ([user], []), b'a single DES key' * 50, b'error 0x40011'),
        }
        files = {}
        for name, (algorithm, lists, plain, _) in cases.items():
            identifier, key_length, cipher, _, _ = ALGORITHMS[algorithm]
            fek = os.urandom(key_length)
            blob = struct.pack('<IIII', key_length, 0, identifier, 0) + fek
            value = efs_value(*[[key_entry(hash_, wrap_key(work, certificate, blob)) for certificate, hash_ in entries]
                                for entries in lists])
            # Keys no reader takes: the sectors are 3DES ones under a key
            # of its length.
            stored = encrypt_sectors(work, algorithm, fek, plain) if cipher else \
                encrypt_sectors(work, '3des', (fek * 3)[:24], plain)
            files[name] = (stored, len(plain), value)
        image = make_image(work, files)
        for inode in range(64, 64 + len(files)):
            out = run(['istat', image, str(inode)]).stdout.decode(errors='replace')
            checks.check(f'fixture: record {inode} holds encrypted data and $EFS',
                         'Encrypted' in out and 'Name: $EFS' in out, out[-400:])

        def wine_run(args):
            return subprocess.run([wine] + args, stdout=subprocess.PIPE, stderr=subprocess.PIPE)

        # The certificate first with the exchange key pair named, then
        # again with the key pair kind the import recorded (under Wine
        # 3, neither pair): the reader asks for the exchange pair then.
        for kind in ('exchange', 'recorded'):
            imported = wine_run([efs_keys, pfx, PASSWORD] + (['--recorded-kind'] if kind == 'recorded' else []))
            expected = b'key kind 1' if kind == 'exchange' else b'key kind 3'
            if not checks.check(f'efs_keys imports the PKCS #12 file ({kind} key kind)',
                                imported.returncode == 0 and expected in imported.stdout, imported.stdout + imported.stderr):
                continue
            for name, (_, _, plain, refusal) in cases.items():
                for chunk in (None, 700, 10):
                    out = wine_run([fsdrv, image, 'cat', '/' + name] + ([str(chunk)] if chunk else []))
                    if not refusal:
                        checks.check(f'{name}, {kind} key kind: read in pieces of {chunk or "1 MiB"} gives the plain text',
                                     out.returncode == 0 and out.stdout == plain,
                                     (out.returncode, len(out.stdout), out.stdout[:64], out.stderr[-300:]))
                    else:
                        checks.check(f'{name}, {kind} key kind: {refusal.decode()}',
                                     out.returncode == 2 and out.stdout.startswith(refusal),
                                     (out.returncode, out.stdout[:64], out.stderr[-300:]))
                if not refusal:
                    # The stream's aligned read: whole sectors decrypted where
                    # they were read.
                    out = wine_run([fsdrv, image, 'cat-aligned', '/' + name])
                    checks.check(f'{name}, {kind} key kind: the aligned read gives the plain text',
                                 out.returncode == 0 and out.stdout == plain,
                                 (out.returncode, len(out.stdout), out.stdout[:64], out.stderr[-300:]))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    checks.finish()


if __name__ == '__main__':
    main()
