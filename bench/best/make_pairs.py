#!/usr/bin/env python3
"""Writes the benchmark pairs of the best encoder into DIR (deterministic).

Each pair is DIR/NAME.old and DIR/NAME.new. Pairs drawn from system files
(shared libraries, /usr/include) are skipped when those files are missing.
The pairs of two versions of one library come from Debian packages fetched
with `apt-get download` into a temporary directory (never installed); a pair
whose versions the archive no longer has is skipped with a message.
Usage: make_pairs.py DIR [big]   ("big" makes only a pair of about 1 GiB)
"""
import glob
import io
import os
import random
import subprocess
import sys
import tarfile
import tempfile

LIB = "/usr/lib/x86_64-linux-gnu/"


def text(rng, size):
    words = ["".join(rng.choice("etaoinshrdlucmfwyp") for _ in range(rng.randint(1, 9))) for _ in range(3000)]
    out, n = [], 0
    while n < size:
        line = " ".join(rng.choice(words) for _ in range(rng.randint(4, 14))) + "\n"
        out.append(line)
        n += len(line)
    return "".join(out).encode()[:size]


def noise(rng, n):
    return bytes(rng.randrange(32, 127) for _ in range(n))


def wording(data):
    """Inserts made of the document's own words, as a writer adds them."""
    words = sorted(set(data[:1 << 20].split()))

    def insert(rng, n):
        out = b""
        while len(out) < n:
            out += rng.choice(words) + b" "
        return out

    return insert


def edit(rng, data, count, block_moves=False, filler=noise):
    b = bytearray(data)
    for _ in range(count):
        op = rng.randrange(3 if block_moves else 2)
        at = rng.randrange(len(b))
        if op == 0:
            b[at:at] = filler(rng, rng.randint(1, 64))
        elif op == 1:
            del b[at:at + rng.randint(1, 64)]
        else:
            n = rng.randint(64, 8192)
            block = b[at:at + n]
            del b[at:at + n]
            to = rng.randrange(len(b))
            b[to:to] = block
    return bytes(b)


# Two versions of one library: (pair, package, old version, new version,
# file in the package).
VERSION_PAIRS = [
    ("ver-libcrypto", "libssl3", "3.0.17-1~deb12u2", "3.0.20-1~deb12u2", "libcrypto.so.3"),
    ("ver-libcrypto-2", "libssl3", "3.0.20-1~deb12u2", "3.0.22-1~deb12u2", "libcrypto.so.3"),
    ("ver-libssl", "libssl3", "3.0.17-1~deb12u2", "3.0.22-1~deb12u2", "libssl.so.3"),
    ("ver-libcurl", "libcurl4", "7.88.1-10+deb12u5", "7.88.1-10+deb12u15", "libcurl.so.4.8.0"),
    ("ver-libsystemd", "libsystemd0", "252.38-1~deb12u1", "252.39-1~deb12u2", "libsystemd.so.0.35.0"),
    ("ver-libxml2", "libxml2", "2.9.14+dfsg-1.3~deb12u4", "2.9.14+dfsg-1.3~deb12u6", "libxml2.so.2.9.14"),
]


def package_file(tmp, package, version, name):
    """The file `name` of a Debian package version, or None (with a message)."""
    where = os.path.join(tmp, package + "_" + version)
    if not os.path.isdir(where):
        os.makedirs(where)
        wanted = package + "=" + version
        got = subprocess.run(["apt-get", "download", wanted], cwd=where, capture_output=True, text=True)
        debs = glob.glob(os.path.join(where, "*.deb"))
        if got.returncode != 0 or not debs:
            print("skipped: apt-get download %s failed: %s" % (wanted, got.stderr.strip().splitlines()[-1:]),
                  file=sys.stderr)
            return None
        subprocess.run(["dpkg-deb", "-x", debs[0], os.path.join(where, "root")], check=True)
    found = glob.glob(os.path.join(where, "root", "**", name), recursive=True)
    if not found:
        print("skipped: %s %s has no %s" % (package, version, name), file=sys.stderr)
        return None
    return open(found[0], "rb").read()


def version_pairs(pairs):
    with tempfile.TemporaryDirectory() as tmp:
        for name, package, old, new, file in VERSION_PAIRS:
            a = package_file(tmp, package, old, file)
            b = package_file(tmp, package, new, file) if a is not None else None
            if a is not None and b is not None:
                pairs[name] = (a, b)


def header_tar(rng, root):
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", format=tarfile.USTAR_FORMAT) as tar:
        for dirpath, dirs, files in sorted(os.walk(root)):
            dirs.sort()
            for name in sorted(files):
                path = os.path.join(dirpath, name)
                if not name.endswith(".h") or os.path.islink(path):
                    continue
                data = open(path, "rb").read()
                info = tarfile.TarInfo(os.path.relpath(path, "/usr"))
                info.size, info.mtime, info.mode = len(data), 0, 0o644
                tar.addfile(info, io.BytesIO(data))
    return buf.getvalue()


def edit_headers(rng, tar_bytes):
    """A new version of the headers: every 7th file edited a little."""
    src = tarfile.open(fileobj=io.BytesIO(tar_bytes))
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", format=tarfile.USTAR_FORMAT) as tar:
        for i, info in enumerate(src.getmembers()):
            data = src.extractfile(info).read()
            if i % 7 == 3 and len(data) > 100:
                lines = data.split(b"\n")
                for _ in range(rng.randint(1, 5)):
                    at = rng.randrange(len(lines))
                    lines.insert(at, b"/* changed in version 2: %d */" % rng.randrange(10**6))
                data = b"\n".join(lines)
            info.size = len(data)
            tar.addfile(info, io.BytesIO(data))
    return buf.getvalue()


def main():
    out = sys.argv[1]
    big = len(sys.argv) > 2 and sys.argv[2] == "big"
    os.makedirs(out, exist_ok=True)
    rng = random.Random(13)
    pairs = {}

    def lib_pair(name, old, new):
        if os.path.exists(LIB + old) and os.path.exists(LIB + new):
            pairs[name] = (open(LIB + old, "rb").read(), open(LIB + new, "rb").read())

    lib_pair("lib-grpc", "libgrpc_unsecure.so.29", "libgrpc.so.29")
    lib_pair("lib-san", "libasan.so.8", "libtsan.so.2")
    if not big:
        version_pairs(pairs)
    if os.path.exists(LIB + "libstdc++.so.6"):
        lib = open(LIB + "libstdc++.so.6", "rb").read()
        pairs["lib-edited"] = (lib, edit(random.Random(5), lib, 40))
    if os.path.isdir("/usr/include/linux"):
        tar = header_tar(rng, "/usr/include/linux")
        pairs["headers-tar"] = (tar, edit_headers(random.Random(7), tar))
    t = text(random.Random(1), 6 << 20)
    pairs["text-6m"] = (t, edit(random.Random(2), t, 300, filler=wording(t)))
    pairs["text-6m-noise"] = (t, edit(random.Random(2), t, 300))  # inserts of random characters
    base = text(random.Random(3), 4 << 20)
    pairs["edits-4m"] = (base, edit(random.Random(4), base, 400, block_moves=True, filler=wording(base)))
    same = bytes(random.Random(6).randrange(256) for _ in range(1 << 20))
    pairs["identical-1m"] = (same, same)
    t10 = text(random.Random(8), 10 << 10)
    pairs["text-10k"] = (t10, edit(random.Random(9), t10, 4, filler=wording(t10)))
    t112 = text(random.Random(10), 112000)
    pairs["text-112k"] = (t112, t112[:50000] + b"small change" + t112[50000:])
    r = random.Random(11)
    pairs["random-1m"] = (r.randbytes(1 << 20), r.randbytes(1 << 20))
    if big:
        # About 1 GiB in all: 32 pieces of 16 MiB (text and random halves,
        # each edited), and a new version with every piece edited again and
        # two pieces swapped.
        r = random.Random(12)
        chunk = text(r, 8 << 20) + r.randbytes(8 << 20)
        olds = [edit(random.Random(100 + i), chunk, 50) for i in range(32)]
        news = [edit(random.Random(200 + i), piece, 60, block_moves=True) for i, piece in enumerate(olds)]
        news[3], news[20] = news[20], news[3]
        pairs = {"big-1g": (b"".join(olds), b"".join(news))}
    for name, (old, new) in pairs.items():
        open(os.path.join(out, name + ".old"), "wb").write(old)
        open(os.path.join(out, name + ".new"), "wb").write(new)
        print(name, len(old), len(new))


main()
