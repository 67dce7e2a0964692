#!/usr/bin/env python3
"""gen.py writes an Electron-like "Fenly.app" for timing an install.

    python3 gen.py --out DIR [--scale S] [--version V] [--app-release N]
                   [--framework-release N] [--fix N] [--asar]

makes DIR/Fenly.app (DIR must not hold one yet). The tree is the same on every
run: one seeded generator draws every size, name and byte, and every file and
link gets the same modification time. Later releases of the same app differ
from release 0 only where a real one would: --app-release N rewrites the web
app's own code (every file under dist/), as a typical release does, and
--framework-release N changes every file of the framework and the helper apps
throughout, as a new Electron version does; names and sizes stay put; --fix N
changes one line of one of the web app's files, as a fix release does. At scale
1 it holds about 300 MB in about 5000 entries (4100 files) and zips to about
140 MB; --scale shrinks sizes and counts together.

--asar lays the web app out as the packagers do by default: its files in
Contents/Resources/app.asar, made by @electron/asar (the host library's dev
dependency: npm ci in host/ first), native modules beside it in
app.asar.unpacked, and the archive's header digest in Contents/Info.plist.

What a real bundle is made of, and what stands for it here:
  - machine code (the framework binary, dylibs, helper executables, native
    modules): literals skewed towards common opcode bytes mixed with short
    back-references, which deflate packs to about 45 %;
  - the web app and the locale tables: text from a small vocabulary, 25-40 %;
  - images and icons: already compressed, so random bytes that do not shrink.
The main executable is a shell script that stays alive for two seconds and
writes nothing: it plays the new version on trial, whose "healthy" marker the
benchmark puts in place beforehand.
"""

import argparse
import json
import os
import random
import shutil
import subprocess
import sys

SEED = 0x56B0E7
MTIME = 1_700_000_000  # 2023-11-14, a fixed time so that zip sees the same tree
MiB = 1 << 20
KiB = 1 << 10

CHUNK = 64 * KiB  # larger than deflate's 32 KiB window: reused chunks stay unmatched
WINDOW = 32 * KiB
HOT = bytes(
    [0x00, 0x48, 0x89, 0x8B, 0xFF, 0x24, 0xE8, 0x0F, 0x85, 0x84,
     0x45, 0x4C, 0x8D, 0xC3, 0x01, 0x74, 0x75, 0xEB, 0x83, 0xC0])

EXECUTABLE = "#!/bin/sh\n# Alive briefly, silent: the trial of the new version.\nexec sleep 2\n"

LOCALES = (
    "af am ar bg bn ca cs da de el en en_GB es es_419 et fa fi fil fr gu he hi hr "
    "hu id it ja kn ko lt lv ml mr ms nb nl pl pt_BR pt_PT ro ru sk sl sr sv sw ta te "
    "th tr uk ur vi zh_CN zh_TW az hy ka kk km"
).split()

HELPERS = ("", " (GPU)", " (Renderer)", " (Plugin)")

LIBRARIES = (  # (name, bytes at scale 1)
    ("libEGL.dylib", 200 * KiB),
    ("libGLESv2.dylib", 7 * MiB),
    ("libffmpeg.dylib", 3 * MiB),
    ("libvk_swiftshader.dylib", 12 * MiB),
)

SYLLABLES = (
    "ac an ar as at ba be bo ca ce co da de di do el em en er es et fa fe fi fo ga ge "
    "go ha he hi ho id il im in is it ka ke la le li lo lu ma me mi mo mu na ne ni no "
    "nu ob on op or os pa pe pi po pu qu ra re ri ro ru sa se si so st su ta te ti to "
    "tr tu ul um un ur us va ve vi vo"
).split()
SUFFIXES = ("Id", "Name", "List", "Value", "Handler", "State", "Config", "Event", "Map", "Node")
WORDS = (
    "the a to of and in is for on with that this it be by as are you your can not "
    "file open save close window view edit help settings update restart install "
    "account sign out new tab page error try again later cancel ok done loading"
).split()


class Gen:
    """Gen draws all content from one seeded generator, in a fixed order."""

    def __init__(self, scale, app_release=0, framework_release=0, fix=0):
        self.scale = scale
        self.fix = fix
        self.rng = random.Random(SEED)
        # Later releases draw their changes from generators of their own, so that the
        # main one, and with it everything else, stays as release 0 has it.
        self.app_release = app_release and random.Random(f"{SEED}-app-{app_release}")
        self.framework_release = framework_release and random.Random(
            f"{SEED}-framework-{framework_release}")
        self.skew = bytes(HOT[i % len(HOT)] if i < 128 else i for i in range(256))
        # Pools are drawn once and reused: building bytes piece by piece in
        # Python is slow, picking whole chunks and lines is not.
        self.chunks = [self.codechunk() for _ in range(max(8, round(48 * scale)))]
        self.idents = [self.ident() for _ in range(1500)]
        n = max(2000, round(30000 * scale))
        self.lines = {
            "js": [self.jsline() for _ in range(n)],
            "json": [self.jsonline() for _ in range(n // 4)],
            "css": [self.cssline() for _ in range(n // 4)],
            "pak": [self.prose() for _ in range(n // 4)],
        }

    def appcode(self, kind, n):
        """appcode is text as the app release has it: drawn afresh from its generator."""
        main, self.rng = self.rng, self.app_release
        try:
            return self.text(kind, n)
        finally:
            self.rng = main

    def rebuilt(self, data):
        """rebuilt is data (bytes or blocks) as the framework release has it: a few
        bytes of every 16 KiB differ, as they do all through a rebuilt binary."""
        if not self.framework_release:
            return data
        blocks = [data] if isinstance(data, (bytes, bytearray)) else data
        return (self.touch(b) for b in blocks)

    def touch(self, block):
        b = bytearray(block)
        for _ in range(len(b) and 1 + len(b) // (16 * KiB)):
            b[self.framework_release.randrange(len(b))] ^= 0x5A
        return bytes(b)

    def scaled(self, n, least=1):
        """scaled is a size or count at this scale, never below least."""
        return max(least, round(n * self.scale))

    def codechunk(self):
        rng = self.rng
        buf = bytearray(rng.randbytes(64).translate(self.skew))
        while len(buf) < CHUNK:
            if rng.random() < 0.43:
                n = rng.randint(3, 24)
                start = len(buf) - rng.randint(n, min(len(buf), WINDOW))
                buf += buf[start : start + n]
            else:
                buf += rng.randbytes(rng.randint(1, 12)).translate(self.skew)
        return bytes(buf[:CHUNK])

    def machine(self, n):
        """machine yields n bytes of code-like content in chunk-sized blocks."""
        while n > 0:
            c = self.rng.choice(self.chunks)
            if n < len(c):
                start = self.rng.randrange(len(c) - n + 1)
                c = c[start : start + n]
            yield c
            n -= len(c)

    def noise(self, n):
        return self.rng.randbytes(n)

    def ident(self):
        rng = self.rng
        s = "".join(rng.choice(SYLLABLES) for _ in range(rng.randint(1, 4)))
        if rng.random() < 0.3:
            s += rng.choice(SUFFIXES)
        return s

    def jsline(self):
        rng, pick = self.rng, self.rng.choice
        a, b, c = pick(self.idents), pick(self.idents), pick(self.idents)
        k = rng.random()
        if k < 0.25:
            s = f"const {a} = {b}.{c}({pick(self.idents)}, {rng.randint(0, 999)});"
        elif k < 0.4:
            s = f"if ({a} {pick(('===', '!==', '<', '>='))} {b}) {{"
        elif k < 0.5:
            s = f"return {a}.{b} || {pick(('null', '[]', '{}', 'undefined'))};"
        elif k < 0.6:
            s = "}"
        elif k < 0.7:
            s = f"function {a}({b}, {c}) {{"
        elif k < 0.8:
            s = f'{a}.{b} = "{pick(self.idents)} {pick(WORDS)} {pick(self.idents)}";'
        elif k < 0.9:
            s = "// " + " ".join(pick(WORDS + self.idents[:50]) for _ in range(rng.randint(3, 9)))
        else:
            s = f"exports.{a} = {b};"
        return "  " * rng.randint(0, 4) + s

    def jsonline(self):
        rng, pick = self.rng, self.rng.choice
        v = pick((f'"{pick(self.idents)}"', str(rng.randint(0, 99999)), "true", "null",
                  f'"{pick(WORDS)} {pick(WORDS)} {pick(self.idents)}"'))
        return f'  "{pick(self.idents)}": {v},'

    def cssline(self):
        rng, pick = self.rng, self.rng.choice
        prop = pick(("margin", "padding", "color", "width", "height", "display", "border",
                     "font-size", "line-height", "background"))
        val = pick((f"{rng.randint(0, 64)}px", f"#{rng.randrange(1 << 24):06x}", "auto",
                    "none", "flex", f"{rng.randint(0, 100)}%", "inherit"))
        return f".{pick(self.idents)}-{pick(self.idents)} {{ {prop}: {val}; }}"

    def prose(self):
        words = [self.rng.choice(WORDS) for _ in range(self.rng.randint(2, 12))]
        return " ".join(words).capitalize() + "."

    def text(self, kind, n):
        """text is n bytes (at least) of whole lines of the given kind."""
        pool = self.lines[kind]
        mean = sum(map(len, pool[:200])) / 200 + 1
        lines = self.rng.choices(pool, k=int(n / mean) + 1)
        if kind == "json":  # valid JSON, as the app's own files are
            return ("{\n" + "\n".join(lines) + '\n  "": 0\n}\n').encode()
        return ("\n".join(lines) + "\n").encode()


def write(path, data, mode=0o644):
    """write creates path (and its directories) holding data: bytes or blocks."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "xb") as f:
        if isinstance(data, (bytes, bytearray)):
            f.write(data)
        else:
            for block in data:
                f.write(block)
    os.chmod(path, mode)


def link(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    os.symlink(text, path)


def plist(name, ident, exe, extra=""):
    return (
        '<?xml version="1.0" encoding="UTF-8"?>\n'
        '<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" '
        '"http://www.apple.com/DTDs/PropertyList-1.0.dtd">\n'
        '<plist version="1.0">\n<dict>\n'
        f"  <key>CFBundleExecutable</key>\n  <string>{exe}</string>\n"
        f"  <key>CFBundleIdentifier</key>\n  <string>{ident}</string>\n"
        f"  <key>CFBundleName</key>\n  <string>{name}</string>\n"
        "  <key>CFBundlePackageType</key>\n  <string>APPL</string>\n"
        f"{extra}</dict>\n</plist>\n"
    ).encode()


def framework(g, contents):
    fw = os.path.join(contents, "Frameworks", "Electron Framework.framework")
    a = os.path.join(fw, "Versions", "A")
    write(os.path.join(a, "Electron Framework"), g.rebuilt(g.machine(g.scaled(150_000_000))), 0o755)
    for name, n in LIBRARIES:
        write(os.path.join(a, "Libraries", name), g.rebuilt(g.machine(g.scaled(n))), 0o755)
    res = os.path.join(a, "Resources")
    write(os.path.join(res, "Info.plist"),
          g.rebuilt(plist("Electron Framework", "com.fenly.framework", "Electron Framework")))
    write(os.path.join(res, "icudtl.dat"), g.rebuilt(g.machine(g.scaled(10_400_000))))
    write(os.path.join(res, "v8_context_snapshot.x86_64.bin"),
          g.rebuilt(g.machine(g.scaled(1_700_000))))
    write(os.path.join(res, "resources.pak"),
          g.rebuilt(g.text("pak", g.scaled(3 * MiB)) + g.noise(g.scaled(3 * MiB))))
    write(os.path.join(res, "chrome_100_percent.pak"), g.rebuilt(g.noise(g.scaled(700 * KiB))))
    write(os.path.join(res, "chrome_200_percent.pak"), g.rebuilt(g.noise(g.scaled(1100 * KiB))))
    for loc in LOCALES[: g.scaled(len(LOCALES), 2)]:
        n = g.scaled(g.rng.randint(200 * KiB, 600 * KiB))
        write(os.path.join(res, loc + ".lproj", "locale.pak"), g.rebuilt(g.text("pak", n)))
    # The usual framework layout: everything reached through Versions/Current.
    link(os.path.join(fw, "Versions", "Current"), "A")
    for name in ("Electron Framework", "Resources", "Libraries"):
        link(os.path.join(fw, name), "Versions/Current/" + name)


def helpers(g, contents):
    for kind in HELPERS:
        name = "Fenly Helper" + kind
        app = os.path.join(contents, "Frameworks", name + ".app", "Contents")
        write(os.path.join(app, "Info.plist"), g.rebuilt(plist(name, "com.fenly.helper", name)))
        write(os.path.join(app, "PkgInfo"), b"APPL????")
        write(os.path.join(app, "MacOS", name), g.rebuilt(g.machine(g.scaled(150 * KiB))), 0o755)


def webapp(g, contents, version):
    app = os.path.join(contents, "Resources", "app")
    write(os.path.join(app, "package.json"), (json.dumps(
        {"name": "fenly", "productName": "Fenly", "version": version, "main": "dist/main.js"},
        indent=2) + "\n").encode())
    for i in range(g.scaled(8)):
        write(os.path.join(app, "assets", f"image{i}.png"),
              b"\x89PNG\r\n\x1a\n" + g.noise(g.scaled(g.rng.randint(600 * KiB, 1600 * KiB))))

    packages = sorted({g.rng.choice(g.idents) for _ in range(g.scaled(160, 2))})
    for pkg in packages[: g.scaled(5)]:
        write(os.path.join(app, "node_modules", pkg, "build", "Release", pkg + ".node"),
              g.machine(g.scaled(g.rng.randint(512 * KiB, 3 * MiB))), 0o755)

    for pkg in packages:
        head = {"name": pkg, "version": f"{g.rng.randint(0, 9)}.{g.rng.randint(0, 30)}.0",
                "main": "lib/index.js", "license": "MIT"}
        body = g.text("json", g.rng.randint(KiB, 3 * KiB)).decode()
        text = json.dumps(head, indent=2)[:-2] + ",\n" + body[2:]  # one object
        write(os.path.join(app, "node_modules", pkg, "package.json"), text.encode())

    # The rest of the text files, spread over the packages and the app's own
    # dist/, a few folders deep.
    for i in range(g.scaled(4000, 20) - len(packages)):
        kind = g.rng.choices(("js", "json", "css"), (80, 8, 12))[0]
        if g.rng.random() < 0.1:
            path = os.path.join("dist", g.rng.choice(("", "chunks", "workers")))
        else:
            path = os.path.join("node_modules", g.rng.choice(packages),
                                g.rng.choice(("lib", "dist", "src", "lib/internal", "")))
        n = KiB + round(39 * KiB * g.rng.random() ** 1.6)
        name = os.path.join(app, path, f"{g.rng.choice(g.idents)}-{i}.{kind}")
        text = g.text(kind, n)
        if g.app_release and path.startswith("dist"):
            text = g.appcode(kind, n)
        if g.fix and path.startswith("dist") and kind == "js":
            text = fixed(text, g.fix)
            g.fix = 0  # one file only
        write(name, text)


def fixed(text, n):
    """fixed is text with its middle line changed, as fix release n changes it."""
    lines = text.split(b"\n")
    lines[len(lines) // 2] += f" // fix {n}".encode()
    return b"\n".join(lines)


ASAR = """
const asar = require('@electron/asar');
const crypto = require('crypto');
const [src, dest] = process.argv.slice(1);
asar.createPackageWithOptions(src, dest, { unpack: '*.node' }).then(() => {
  const h = asar.getRawHeader(dest).headerString;
  process.stdout.write(crypto.createHash('sha256').update(h).digest('hex'));
});
"""


def asar(contents):
    """asar packs Resources/app into Resources/app.asar and gives its header's digest."""
    res = os.path.join(contents, "Resources")
    host = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "host")
    env = dict(os.environ, NODE_PATH=os.path.join(host, "node_modules"))
    digest = subprocess.run(
        ["node", "-e", ASAR, os.path.join(res, "app"), os.path.join(res, "app.asar")],
        env=env, check=True, capture_output=True, text=True).stdout
    shutil.rmtree(os.path.join(res, "app"))
    return digest


def generate(out, scale, version, app_release=0, framework_release=0, fix=0, packed=False):
    g = Gen(scale, app_release, framework_release, fix)
    root = os.path.join(out, "Fenly.app")
    if os.path.lexists(root):
        sys.exit(f"gen.py: {root} exists")
    contents = os.path.join(root, "Contents")
    write(os.path.join(contents, "PkgInfo"), b"APPL????")
    write(os.path.join(contents, "MacOS", "Electron"), EXECUTABLE.encode(), 0o755)
    write(os.path.join(contents, "Resources", "Fenly.icns"), g.noise(g.scaled(1300 * KiB)))
    framework(g, contents)
    helpers(g, contents)
    webapp(g, contents, version)
    extra = ""
    if packed:
        extra = ("  <key>ElectronAsarIntegrity</key>\n  <dict>\n"
                 "    <key>Resources/app.asar</key>\n    <dict>\n"
                 "      <key>algorithm</key>\n      <string>SHA256</string>\n"
                 f"      <key>hash</key>\n      <string>{asar(contents)}</string>\n"
                 "    </dict>\n  </dict>\n")
    write(os.path.join(contents, "Info.plist"), plist("Fenly", "com.fenly.app", "Electron", extra))
    for top, dirs, names in os.walk(root, topdown=False):
        for name in dirs + names:
            os.utime(os.path.join(top, name), (MTIME, MTIME), follow_symlinks=False)
    os.utime(root, (MTIME, MTIME))


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--out", required=True, help="directory to create Fenly.app in")
    p.add_argument("--scale", type=float, default=1.0, help="sizes and counts (default 1.0)")
    p.add_argument("--version", default="2.0.0", help='the app\'s package.json "version"')
    p.add_argument("--app-release", type=int, default=0, metavar="N",
                   help="the web app's code of release N (default 0)")
    p.add_argument("--framework-release", type=int, default=0, metavar="N",
                   help="the framework of release N (default 0)")
    p.add_argument("--fix", type=int, default=0, metavar="N",
                   help="one line of one file changed as fix N has it (default 0: none)")
    p.add_argument("--asar", action="store_true",
                   help="the web app in Contents/Resources/app.asar")
    args = p.parse_args()
    if not 0 < args.scale <= 10:
        p.error("--scale must be in (0, 10]")
    if args.app_release < 0 or args.framework_release < 0 or args.fix < 0:
        p.error("releases are numbered from 0")
    generate(args.out, args.scale, args.version, args.app_release, args.framework_release,
             args.fix, args.asar)


if __name__ == "__main__":
    main()
