#!/usr/bin/env python3
"""Writes the fuzz targets' seed inputs into DIR/<target>/ (DIR defaults to fuzz/corpus).

Usage: python3 fuzz/seeds.py [DIR]

The output is the same on every run, so regenerating the committed corpus changes nothing.
Manifests are signed with the tests' fixture key through `openssl pkeyutl`.
"""

import base64
import hashlib
import io
import json
import struct
import os
import subprocess
import sys
import tempfile
import warnings
import zipfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
KEY = os.path.join(ROOT, "tests", "testdata", "test-key.pem")

# The archive fuzz_verify checks manifests against (kArchive there): an empty ZIP.
ARCHIVE = b"PK\x05\x06" + bytes(18)
WHEN = (2024, 1, 2, 3, 4, 6)  # fixed, so that the archives come out the same every time
FILE, EXE, DIR, LINK = 0o100644, 0o100755, 0o040755, 0o120777  # Unix modes


def sign(payload: bytes) -> bytes:
    with tempfile.NamedTemporaryFile() as f:
        f.write(payload)
        f.flush()
        cmd = ["openssl", "pkeyutl", "-sign", "-rawin", "-inkey", KEY, "-in", f.name]
        return subprocess.run(cmd, check=True, capture_output=True).stdout


def compact(value) -> str:
    return json.dumps(value, separators=(",", ":"))


def package(size=len(ARCHIVE), digest=hashlib.sha256(ARCHIVE).hexdigest()) -> dict:
    return {"Size": size, "SHA256": digest}


def release(version="2.0.0", files=None) -> str:
    return compact({"Version": version, "Files": files or {"darwin-x64": package()}})


def manifest(payload: str, names=("Payload", "Signature"), wrap=0, indent=None) -> bytes:
    sig = base64.b64encode(sign(payload.encode())).decode()
    if wrap:
        sig = "\n".join(sig[i : i + wrap] for i in range(0, len(sig), wrap)) + "\r\n"
    return json.dumps({names[0]: payload, names[1]: sig}, indent=indent).encode()


def manifests() -> dict:
    digest = hashlib.sha256(ARCHIVE).hexdigest()
    good = release()
    forged = json.loads(manifest(good))
    forged["Signature"] = "A" * 86 + "=="
    return {
        "good": manifest(good),
        "lower-case": manifest(good, names=("payload", "signature")),
        "wrapped": manifest(good, wrap=40, indent=2),
        "unicode-version": manifest(release("2.0.0-\u03b2\U0001f600")),
        "forged": compact(forged).encode(),
        # Signed, so that the fuzzer reaches the steps after the signature check.
        "other-platform": manifest(release(files={"darwin-arm64": package()})),
        "null-package": manifest(release(files={"darwin-x64": None})),
        "size-off": manifest(release(files={"darwin-x64": package(size=23)})),
        "upper-digest": manifest(release(files={"darwin-x64": package(digest=digest.upper())})),
        "size-string": manifest(release(files={"darwin-x64": package(size="22")})),
        "two-files": manifest('{"Version":"1","Files":{"darwin-x64":null},"files":{"darwin-x64":'
                              '{"size":22,"sha256":"%s"}},"version":"2"}' % digest),
    }


def texts() -> dict:
    deep = "[" * 64 + "]" * 64
    return {
        "null": b"null",
        "empty-object": b"{}",
        "cases": b'{"payload":"a","PAYLOAD":"b","Payload":null,"signature":"c","x":[1,{"y":2}]}',
        "escapes": rb'{"Payload":"\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00\ud800x",'
        rb'"Signature":""}',
        "bad-utf8": b'{"Version":"\xff\xc3\x28\xe2\x82","Files":{}}',
        "numbers": b'{"Files":{"a":{"Size":9223372036854775807},"b":{"Size":-9223372036854775808},'
        b'"c":{"Size":-0},"d":{"Size":1e3},"e":{"Size":1.5},"f":{"Size":9223372036854775808}}}',
        "wrong-types": b'{"Version":1,"Files":[],"Payload":true,"Signature":{}}',
        "nested": ('{"z":%s,"Version":"1"}' % deep).encode(),
        "bom": b'\xef\xbb\xbf{"Version":"1"}',
        "trailing": b'{"Version":"1"} x',
        "package-json": b'{\n  "name": "fenly",\n  "version": "2.0.0",\n  "main": "main.js"\n}\n',
    }


def b64texts() -> dict:
    sig = base64.b64encode(bytes(range(64))).decode()
    return {
        "empty": b"",
        "man": b"TWFu",
        "one-pad": b"TWE=",
        "two-pad": b"TQ==",
        "left-over-bits": b"TR==",
        "crlf": b"TW\r\nFu\r\nTQ==\r\n",
        "signature": sig.encode(),
        "wrapped": ("\n".join(sig[i : i + 76] for i in range(0, len(sig), 76)) + "\n").encode(),
        "after-padding": b"TQ==TQ==",
        "key": open(os.path.join(ROOT, "tests", "testdata", "test-key.pub"), "rb").read(),
        "hex-lower": b"00ff7f80deadbeef",
        "hex-upper": b"DEADBEEF",
        "hex-odd": b"abc",
    }


class Stream(io.RawIOBase):
    """An output that cannot seek, so zipfile follows each entry with a data descriptor."""

    def __init__(self):
        self.data = bytearray()

    def writable(self):
        return True

    def write(self, b):
        self.data += b
        return len(b)


def entry(name, data=b"", mode=None, host=3, method=zipfile.ZIP_STORED, attrs=None):
    """A (ZipInfo, data) pair; mode is a Unix st_mode, attrs raw external attributes."""
    info = zipfile.ZipInfo(name, WHEN)
    info.create_system = host
    info.compress_type = method
    if mode is not None:
        info.external_attr = mode << 16
    if attrs is not None:
        info.external_attr = attrs
    return info, data


def archive(entries, zip64=False, stream=False) -> bytes:
    out = Stream() if stream else io.BytesIO()
    with zipfile.ZipFile(out, "w") as z:
        for info, data in entries:
            if zip64:
                with z.open(info, "w", force_zip64=True) as w:
                    w.write(data)
            else:
                z.writestr(info, data)
    return bytes(out.data) if stream else out.getvalue()


def full_zip64(entries) -> bytes:
    """An archive whose directory carries ZIP64 sizes and offsets and a ZIP64 end record."""
    limit = zipfile.ZIP64_LIMIT
    zipfile.ZIP64_LIMIT = 0  # zipfile reads it when writing; every size exceeds it
    try:
        return archive(entries)
    finally:
        zipfile.ZIP64_LIMIT = limit


def bundles() -> dict:
    app = "Fenly.app/"
    framework = app + "Contents/Frameworks/X.framework/"
    deflated = zipfile.ZIP_DEFLATED
    package_json = b'{"name":"fenly","version":"2.0.0"}\n'
    tree = [
        entry(app, mode=DIR),
        entry(app + "Contents/MacOS/Electron", b"#!/bin/sh\necho fenly\n", mode=EXE),
        entry(app + "Contents/Resources/app/package.json", package_json, FILE, method=deflated),
        entry(framework + "Versions/A/X", b"x" * 100, mode=FILE, method=deflated),
        entry(framework + "Versions/Current", b"A", mode=LINK),
        entry(framework + "X", b"Versions/Current/X", mode=LINK),
        entry("README.txt", b"skipped\n", mode=FILE),
    ]
    small = tree[1:3]
    return {
        "tree": archive(tree),
        "descriptors": archive(tree, stream=True),
        "zip64-local": archive(small, zip64=True),
        "zip64-full": full_zip64(small),
        "msdos": archive([
            entry(app + "tool.exe", b"MZ", host=0, attrs=0x20),
            entry(app + "tool.bin", b"MZ", host=0, attrs=0x01),
            entry(app + "dir", host=11, attrs=0x10),
            entry(app + "vfat.txt", b"v", host=14),
            entry(app + "other-host", b"o", host=7, attrs=0xFFFF0000),
        ]),
        "zero-crc": archive([entry(app + "empty", b"", mode=0o100600, method=deflated)]),
        "empty": archive([]),
        # Rejected names and link texts, so the fuzzer starts next to each refusal.
        "escape-name": archive([entry(app + "Contents/../../x", b"x", mode=FILE)]),
        "backslash": archive([entry(app + "a\\b", b"x", mode=FILE)]),
        "escape-link": archive([entry(app + "l", b"../../Resources", mode=LINK)]),
        "dotdot-link": archive([entry(app + "l", b"A/../B", mode=LINK)]),
        "twice": archive([entry(app + "f", b"1", mode=FILE), entry(app + "f", b"2", mode=FILE)]),
        "dir-then-file": archive([entry(app + "x/", mode=DIR), entry(app + "x", b"f", mode=FILE)]),
        "app-dotdot": archive([entry(app + "..", mode=DIR), entry(app + "../f", b"", mode=FILE)]),
        # Links through links: each text is local on its own, the chain need not be.
        "link-chain": archive([
            entry(app + "b", b".", mode=LINK),
            entry(app + "c", b"b/x", mode=LINK),
            entry(app + "a", b"b/b/../c", mode=LINK),
        ]),
        "link-case": archive([
            entry(app + "B", b".", mode=LINK),
            entry(app + "a", b"b/x", mode=LINK),
        ]),
        "long-link": archive([entry(app + "l", b"a/" * 2500, mode=LINK, method=deflated)]),
    }

def asar(header, data=b"") -> bytes:
    """An Electron archive laid out as its packer lays it out."""
    text = compact(header).encode()
    pad = b"\0" * (-len(text) % 4)
    size = 8 + len(text) + len(pad)
    return struct.pack("<IIII", 4, size, size - 4, len(text)) + text + pad + data


def asars() -> dict:
    pkg = b'{"name":"fenly","version":"2.0.0"}'
    with open(os.path.join(ROOT, "tests", "testdata", "app.asar"), "rb") as f:
        packed = f.read()
    entry = {"size": len(pkg), "offset": "0"}
    return {
        "packed": packed,
        "minimal": asar({"files": {"package.json": entry}}, pkg),
        "nested": asar({"files": {"a": {"files": {"b": {"size": 0, "offset": "0"}}},
                                  "package.json": {**entry, "offset": "1"}}}, b"x" + pkg),
        "link": asar({"files": {"package.json": {"link": "x.json"}}}),
        "unpacked": asar({"files": {"package.json": {**entry, "unpacked": True}}}, pkg),
    }


def main():
    warnings.simplefilter("ignore")  # zipfile warns about the duplicate name we mean
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "fuzz", "corpus")
    signed = manifests()
    corpus = {
        "json": {**texts(), "payload": release().encode(),
                 **{k: signed[k] for k in ("good", "wrapped", "two-files")}},
        "base64": b64texts(),
        "verify": signed,
        "zip": bundles(),
        "unpack": bundles(),
        "asar": asars(),
    }
    for target, seeds in corpus.items():
        os.makedirs(os.path.join(out, target), exist_ok=True)
        for name, data in seeds.items():
            with open(os.path.join(out, target, name), "wb") as f:
                f.write(data)


if __name__ == "__main__":
    main()
