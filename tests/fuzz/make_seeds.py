#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets (corpus/<target>/seed-*). Run it again after
changing a seed here; regression inputs (corpus/<target>/regress-*) are kept as found and
are not made by this script."""
import gzip
import io
import json
import os
import stat
import tarfile
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))


def write(target, name, data):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    with open(os.path.join(folder, "seed-" + name), "wb") as f:
        f.write(data)


# ---- strict JSON reader
for i, text in enumerate([
    '{}', '[]', 'null', 'true', 'false', '0', '-0', '1.5e-3', '18446744073709551615', '-9223372036854775808',
    '"text with \\"escapes\\" \\u00e9 \\ud83d\\ude00 \\n"', ' [1, 2.0, "three", null, true, {"k": []}] ',
    '{"a":1,"a":2,"b":{"a":3,"a":4}}', '{"x":[{"y":[{"z":{}}]}]}', '{"\\u0000":"\\u0000"}',
]):
    write("json_strict", "%02d" % i, text)

# ---- settings file
write("settings", "current", json.dumps({
    "accounts": [{"email": "pilot@example.com", "remember": True, "refresh_token": "r-1"},
                 {"email": "second@example.com", "remember": False, "refresh_token": None}],
    "active_email": "pilot@example.com",
    "installed_version": "1.9.0", "installed_shell_version": "1.8.0", "install_root": "/home/pilot/Veltaris",
    "next": {"installed_version": None, "installed_shell_version": None, "install_root": None},
}, indent=2))
write("settings", "legacy", json.dumps({"email": "old@example.com", "refresh_token": "r-old",
                                        "access_token": "a-old", "expires_at": 1765843200}))
write("settings", "repeated", '{"accounts":[],"active_email":null,"active_email":"x","unknown":1,"unknown":2}')
write("settings", "empty", '{}')

# ---- manifest and content list
digest = "ab" * 32
write("manifest", "classic", json.dumps({
    "simulator": "classic", "version": "1.9.0", "downloadUrl": "https://updates.example/p.zip", "sizeBytes": 1048576,
    "sha256": digest, "shellVersion": "1.8.0",
    "content": [{"name": "Game-Mac_P.pak", "url": "https://updates.example/c1", "sha256": digest, "sizeBytes": 7},
                {"name": "Game-Mac_P.utoc", "url": "https://updates.example/c2", "sha256": digest.upper(), "sizeBytes": 0}],
    "patchNotes": "Faster props."}))
write("manifest", "next", json.dumps({
    "simulator": "next", "version": "2.4.0", "downloadUrl": "https://updates.example/n.zip", "sizeBytes": 5,
    "sha256": digest, "shellVersion": "2.4.0", "content": [], "patchNotes": None}))
write("manifest", "nulls", '{"simulator":null,"version":"1","downloadUrl":"u","sizeBytes":0,"sha256":null,"patchNotes":null}')
write("manifest", "hostile-names", json.dumps({
    "version": "1", "downloadUrl": "u", "sizeBytes": 1,
    "content": [{"name": n, "url": "u", "sha256": "s", "sizeBytes": 1} for n in ["..", "a/b", "/abs", ".", "x\u0000y"]]}))
write("manifest", "name", "Game-Mac_P.pak")

# ---- semver
write("semver", "plain", "1.2.3\n1.2.4\n1.10.0")
write("semver", "pre", "1.0.0-alpha\n1.0.0-alpha.1\n1.0.0-alpha.beta")
write("semver", "build", "v1.0.0+20130313144700\n1.0.0-rc.1+build.5\n1.0.0")
write("semver", "big", "99999999999999999999.0.0\n0.0.0-0\n1.0.0-x-y-z.--")
write("semver", "bad", "01.2.3\n1.2\n1.2.3-")

# ---- minisign: a first byte picks the reader (0 key base64, 1 key file, 2 signature
# base64, 3 signature file, 4 check); the fixture key is in minisign_fuzz.cpp.
import base64
KEY = ("untrusted comment: minisign public key BB4BD04B2F2BFB62\n"
       "RWRi+ysvS9BLu/d+/EhYHOW4gmJ2zOVgxFol3uvNlVneMfRKXOZ7rB1O\n")
SIG_PREHASHED = ("untrusted comment: signature from minisign secret key\n"
                 "RURi+ysvS9BLu6Lb1JhTIRjXq/VwSGalPl1TkKL6Vgo6ainJLheA7GUbLhU94qeU08qUQhQKDj0DZTnBQxHVG3gru0YCSFVSJAE=\n"
                 "trusted comment: timestamp:1765843200 file:f.bin\n"
                 "uSnW++FNaxGIY7dqO+pGXUaSkgiPQIVEMyn7NCgFr/FmMJLagPJlm/qrJyko1Ak/RR4p+rdk2A8QsrFN1SZcDA==\n")
SIG_LEGACY = ("untrusted comment: signature from minisign secret key\n"
              "RWRi+ysvS9BLuy+DbztCdM87DQMmF9XxdEuEhB1VxbW7gBVrNvl3thUwJxJKiA7KqJK0BQzQeJGJbmnUrHq5Rk3XdglFJamgWQE=\n"
              "trusted comment: legacy\n"
              "nQ3uVVWBhXS0Jz7k0AxSzIweUb4fKFtKt+cb4Uh5+N9AULOZ927aQI4oiic8PeNeSDA0iZtlE545mKzjxgtHBQ==\n")
SIGNED = "veltaris launcher update\n"
write("minisign", "key-base64", b"\x00" + base64.b64encode(KEY.encode()))
write("minisign", "key-file", b"\x01" + KEY.encode())
write("minisign", "sig-base64", b"\x02" + base64.b64encode(SIG_PREHASHED.encode()))
write("minisign", "sig-file", b"\x03" + SIG_LEGACY.encode())
write("minisign", "verify-prehashed", b"\x04" + SIG_PREHASHED.encode() + b"\x00" + SIGNED.encode())
write("minisign", "verify-legacy", b"\x04" + SIG_LEGACY.encode() + b"\x00" + SIGNED.encode())
write("minisign", "verify-altered", b"\x04" + SIG_PREHASHED.replace("f.bin\n", "g.bin\n").encode() + b"\x00" + SIGNED.encode())

# ---- page messages to the dispatcher
calls = [
    ("sign_in", {"email": "pilot@example.com", "password": "pw", "remember": True}),
    ("sign_up", {"email": " pilot@example.com ", "password": "pw", "remember": False}),
    ("sign_out", None), ("reset_password", {"email": "pilot@example.com"}),
    ("switch_account", {"email": "pilot@example.com", "password": None}),
    ("remove_account", {"email": "pilot@example.com"}), ("auth_state", {}),
    ("get_manifest", {"simulator": "classic"}), ("install_update", {"simulator": "next"}),
    ("set_install_location", {"parent": "/home/pilot", "simulator": None}), ("launch_game", {"simulator": "nope"}),
    ("no_such_command", {}), ("sign_in", [1, 2]), ("sign_in", {"email": 5}),
]
for i, (cmd, args) in enumerate(calls):
    message = {"id": i + 1, "kind": "invoke", "cmd": cmd}
    if args is not None:
        message["args"] = args
    write("dispatcher", "%02d-%s" % (i, cmd), json.dumps(message))
write("dispatcher", "shell-permitted", '{"id":40,"kind":"shell","op":"updater/check"}')
write("dispatcher", "shell-refused", '{"id":41,"kind":"shell","op":"open-url","args":{"url":"x"}}')
write("dispatcher", "broken-with-id", '{"id": 42, "kind": "invoke", "cmd": ')
write("dispatcher", "no-kind", '{"id":43}')

# ---- auth replies: status byte (index into 200 201 204 301 400 401 403 422 429 500),
# flags byte (1 remember, 2 sign-up reply), body
session = {"access_token": "a-1", "refresh_token": "r-1", "expires_in": 3600, "token_type": "bearer",
           "user": {"id": "u-1", "email": "pilot@example.com"}}
write("auth_reply", "session-remember", b"\x00\x01" + json.dumps(session).encode())
write("auth_reply", "session-forget", b"\x01\x00" + json.dumps(dict(session, expires_at=1765846800)).encode())
write("auth_reply", "signup-confirm", b"\x00\x02" + json.dumps({"id": "u-2", "email": "new@example.com"}).encode())
write("auth_reply", "no-email", b"\x00\x01" + b'{"access_token":"a","user":{}}')
write("auth_reply", "refused", b"\x04\x00" + b'{"error":"invalid_grant","error_description":"Invalid login credentials"}')
write("auth_reply", "refused-msg", b"\x07\x00" + b'{"msg":"Password should be at least 6 characters"}')
write("auth_reply", "not-json", b"\x09\x00" + b"<html>Bad Gateway</html>")
write("auth_reply", "white-space", b"\x00\x01" + " \u2003pilot@example.com\u00a0 ".encode())


# ---- zip packages
def zip_bytes(entries):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        for name, kind, data, mode in entries:
            info = zipfile.ZipInfo(name, date_time=(2026, 1, 1, 0, 0, 0))
            info.create_system = 3
            if kind == "dir":
                info.external_attr = (stat.S_IFDIR | mode) << 16
                z.writestr(info, b"")
            elif kind == "link":
                info.external_attr = (stat.S_IFLNK | 0o777) << 16
                z.writestr(info, data)
            else:
                info.external_attr = (stat.S_IFREG | mode) << 16
                info.compress_type = zipfile.ZIP_DEFLATED
                z.writestr(info, data)
    return buf.getvalue()


write("zip_unpack", "plain", zip_bytes([
    ("Game.app/", "dir", "", 0o755), ("Game.app/Contents/", "dir", "", 0o755),
    ("Game.app/Contents/MacOS/game", "file", "#!/bin/sh\necho game\n", 0o755),
    ("Game.app/Contents/Info.plist", "file", "<plist/>", 0o644),
    ("Game.app/Contents/current", "link", "MacOS", 0)]))
write("zip_unpack", "setuid", zip_bytes([("tool", "file", "x", 0o4755)]))
write("zip_unpack", "dotdot", zip_bytes([("../a", "file", "escaped", 0o644)]))
write("zip_unpack", "absolute", zip_bytes([("/tmp/veltaris-fuzz-escape", "file", "escaped", 0o644)]))
write("zip_unpack", "link-out", zip_bytes([("l", "link", "../a", 0)]))
write("zip_unpack", "through-link", zip_bytes([("d", "link", ".", 0), ("d/x", "file", "through", 0o644)]))
write("zip_unpack", "chained-links", zip_bytes([("a/", "dir", "", 0o755), ("a/l", "link", "..", 0),
                                                 ("m", "link", "a/l/..", 0)]))
write("zip_unpack", "locked-dir", zip_bytes([("d/", "dir", "", 0o000), ("d/f", "file", "x", 0o644)]))


# ---- tar.gz launcher updates
def tar_bytes(entries, fmt=tarfile.GNU_FORMAT):
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", format=fmt) as t:
        for e in entries:
            info = tarfile.TarInfo(e["name"])
            info.mtime = 1765843200
            info.mode = e.get("mode", 0o644)
            data = e.get("data", b"")
            if isinstance(data, str):
                data = data.encode()
            kind = e["kind"]
            if kind == "dir":
                info.type = tarfile.DIRTYPE
                info.mode = e.get("mode", 0o755)
            elif kind == "link":
                info.type = tarfile.SYMTYPE
                info.linkname = e["target"]
            elif kind == "hard":
                info.type = tarfile.LNKTYPE
                info.linkname = e["target"]
            if e.get("pax"):
                info.pax_headers = e["pax"]
            if kind == "file" or (kind == "hard" and data):
                info.size = len(data)
                t.addfile(info, io.BytesIO(data))
            else:
                t.addfile(info)
    # A fixed gzip header time, so the seeds do not change on every run.
    out = io.BytesIO()
    with gzip.GzipFile(fileobj=out, mode="wb", mtime=0) as g:
        g.write(buf.getvalue())
    return out.getvalue()


write("targz_unpack", "plain", tar_bytes([
    {"name": "./", "kind": "dir"}, {"name": "bin/", "kind": "dir"},
    {"name": "bin/veltaris-launcher", "kind": "file", "data": "#!/bin/sh\n", "mode": 0o755},
    {"name": ".veltaris-portable", "kind": "file", "data": ""},
    {"name": "launcher", "kind": "link", "target": "bin/veltaris-launcher"},
    {"name": "bin/copy", "kind": "hard", "target": "bin/veltaris-launcher"}]))
write("targz_unpack", "setuid", tar_bytes([{"name": "tool", "kind": "file", "data": "x", "mode": 0o4755}]))
write("targz_unpack", "dotdot", tar_bytes([{"name": "../a", "kind": "file", "data": "escaped"}]))
write("targz_unpack", "absolute", tar_bytes([{"name": "/tmp/veltaris-fuzz-escape", "kind": "file", "data": "x"}]))
write("targz_unpack", "link-out", tar_bytes([{"name": "l", "kind": "link", "target": "../a"}]))
write("targz_unpack", "through-link", tar_bytes([{"name": "d", "kind": "link", "target": "."},
                                                 {"name": "d/x", "kind": "file", "data": "through"}]))
write("targz_unpack", "hardlink-out", tar_bytes([{"name": "h", "kind": "hard", "target": "../a"}]))
# The shapes that led outside before the install engine: a hard link to a symlink
# recreates the symlink one level up; with data (pax) the library also changed the
# link's target's mode; chained symlinks climb out together.
write("targz_unpack", "hardlink-to-symlink", tar_bytes([
    {"name": "d/", "kind": "dir"}, {"name": "d/l", "kind": "link", "target": "../a"},
    {"name": "c", "kind": "hard", "target": "d/l"}]))
write("targz_unpack", "hardlink-to-symlink-pax", tar_bytes([
    {"name": "d/", "kind": "dir"}, {"name": "d/l", "kind": "link", "target": "../a"},
    {"name": "c", "kind": "hard", "target": "d/l", "data": "x", "mode": 0o777,
     "pax": {"size": "1"}}], fmt=tarfile.PAX_FORMAT))
write("targz_unpack", "chained-links", tar_bytes([
    {"name": "a/", "kind": "dir"}, {"name": "a/l", "kind": "link", "target": ".."},
    {"name": "m", "kind": "link", "target": "a/l/.."}]))
