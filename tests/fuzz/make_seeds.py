#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets (corpus/<target>/seed-*). Run it again after
changing a seed here. Regression inputs (corpus/<target>/regress-*) found by fuzzing are
kept as found; those of faults known before fuzzing found them are written here too."""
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
# The server's 404 bodies: no release for the simulator, and other errors.
write("manifest", "release-unavailable", '{"error": "release_unavailable"}')
write("manifest", "release-unavailable-repeated", '{"error": "release_unavailable", "error": "other"}')
write("manifest", "release-unavailable-case", '{"error": "Release_Unavailable", "message": "none"}')
write("manifest", "error-not-text", '{"error": ["release_unavailable"]}')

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
write("zip_unpack", "names-nfd", zip_bytes([("Res/Cafe\u0301.pak", "file", "nfd", 0o644),
                                             ("Res/\u5730\u56f3.bin", "file", "cjk", 0o644)]))
write("zip_unpack", "names-fold-case", zip_bytes([("Res/Map.pak", "file", "a", 0o644), ("res/map.pak", "file", "b", 0o644)]))
write("zip_unpack", "names-nfc-nfd", zip_bytes([("Caf\u00e9.pak", "file", "a", 0o644), ("Cafe\u0301.pak", "file", "b", 0o644)]))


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


# ---- the download loop's reply head: a set-up byte (bits 0-1 kept bytes 0/10/100/4096,
# bit 2 the part file lost half of them, bits 3-4 expected size 0/20/110/5000, bit 5 a cap
# of 64 bytes, bit 6 the launcher update's answer to the head), then the raw reply.
def reply(status_line, headers=(), body=b""):
    head = status_line + "\r\n" + "".join(h + "\r\n" for h in headers) + "\r\n"
    return head.encode() + (body.encode() if isinstance(body, str) else body)


def setup(kept=0, short=False, expected=0, cap=False, update=False):
    return bytes([kept | (4 if short else 0) | (expected << 3) | (32 if cap else 0) | (64 if update else 0)])


REST = "klmnopqrst"
WHOLE = "abcdefghij" + REST
for name, s, r in [
    ("whole", setup(), reply("HTTP/1.1 200 OK", ["Content-Length: 5"], "hello")),
    ("whole-expected", setup(expected=1), reply("HTTP/1.1 200 OK", ["Content-Length: 20"], WHOLE)),
    ("whole-chunked", setup(expected=1), reply("HTTP/1.1 200 OK", ["Transfer-Encoding: chunked"],
                                               "a\r\n" + WHOLE[:10] + "\r\na\r\n" + WHOLE[10:] + "\r\n0\r\n\r\n")),
    ("whole-close-delimited", setup(), reply("HTTP/1.0 200 OK", [], "until the connection closes")),
    ("whole-short-body", setup(expected=1), reply("HTTP/1.1 200 OK", ["Content-Length: 20"], "cut")),
    ("whole-too-long", setup(expected=1), reply("HTTP/1.1 200 OK", [], WHOLE + "and more")),
    ("whole-over-cap", setup(cap=True), reply("HTTP/1.1 200 OK", ["Content-Length: 100"], "x" * 100)),
    ("whole-after-continue", setup(), b"HTTP/1.1 100 Continue\r\n\r\n" + reply("HTTP/1.1 200 OK", ["Content-Length: 2"], "ok")),
    ("rest", setup(kept=1, expected=1), reply("HTTP/1.1 206 Partial Content",
                                              ["Content-Range: bytes 10-19/20", "Content-Length: 10"], REST)),
    ("rest-unknown-size", setup(kept=1, expected=1), reply("HTTP/1.1 206 Partial Content",
                                                           ["Content-Range: bytes 10-19/*", "Content-Length: 10"], REST)),
    ("rest-wrong-start", setup(kept=1, expected=1), reply("HTTP/1.1 206 Partial Content",
                                                          ["Content-Range: bytes 9-19/20", "Content-Length: 11"], "j" + REST)),
    ("rest-wrong-size", setup(kept=1, expected=1), reply("HTTP/1.1 206 Partial Content",
                                                         ["Content-Range: bytes 10-19/30", "Content-Length: 10"], REST)),
    ("rest-no-range", setup(kept=1, expected=1), reply("HTTP/1.1 206 Partial Content", ["Content-Length: 10"], REST)),
    ("rest-short-part", setup(kept=1, short=True, expected=1),
     reply("HTTP/1.1 206 Partial Content", ["Content-Range: bytes 10-19/20", "Content-Length: 10"], REST)),
    ("rest-large", setup(kept=3, expected=3), reply("HTTP/1.1 206 Partial Content",
                                                    ["Content-Range: bytes 4096-4999/5000", "Content-Length: 904"], "r" * 904)),
    ("range-whole", setup(kept=1, expected=1), reply("HTTP/1.1 200 OK", ["Content-Length: 20"], WHOLE)),
    ("range-416", setup(kept=2, expected=2), reply("HTTP/1.1 416 Range Not Satisfiable", ["Content-Range: bytes */110"])),
    ("range-404", setup(kept=2, expected=2), reply("HTTP/1.1 404 Not Found", ["Content-Length: 9"], "not found")),
    ("update", setup(update=True), reply("HTTP/1.1 200 OK", ["Content-Length: 10"], "0123456789")),
    ("update-redirect", setup(update=True), reply("HTTP/1.1 302 Found", ["Location: http://127.0.0.1:1/elsewhere",
                                                                          "Content-Length: 0"])),
    ("update-too-large", setup(update=True), reply("HTTP/1.1 200 OK", ["Content-Length: 1000"], "x" * 1000)),
]:
    write("download_head", name, s + r)


# ---- the launcher update feed: a byte (bits 0-2 status 200/204/404/500/302/200/200/200,
# bit 3 the feed was read over https, bit 4 the running version 1.1.0 or 2.0.0-rc.1), then
# the body.
def offer(**members):
    o = {"version": "1.2.0", "url": "https://updates.example/launcher-1.2.0.tar.gz", "signature": "c2ln"}
    o.update(members)
    return json.dumps({k: v for k, v in o.items() if v is not ...})


HTTPS = 8
for name, first, body in [
    ("newer", HTTPS, offer(notes="Faster start.", pub_date="2026-01-01T00:00:00Z")),
    ("newer-http-feed", 0, offer(url="http://127.0.0.1:54322/launcher/l.tar.gz")),
    ("http-from-https-feed", HTTPS, offer(url="http://updates.example/l.tar.gz")),
    ("same", HTTPS, offer(version="1.1.0")),
    ("older", HTTPS, offer(version="1.0.9")),
    ("pre-release", HTTPS | 16, offer(version="2.0.0-rc.2")),
    ("release-after-pre", HTTPS | 16, offer(version="v2.0.0+build.7")),
    ("number-version", HTTPS, offer(version=120)),
    ("short-version", HTTPS, offer(version="1.2")),
    ("bad-pre-release", HTTPS, offer(version="1.2.0-01")),
    ("null-notes", HTTPS, offer(notes=None)),
    ("list-notes", HTTPS, offer(notes=["a"])),
    ("no-signature", HTTPS, offer(signature=...)),
    ("empty-url", HTTPS, offer(url="")),
    ("ftp", 0, offer(url="ftp://updates.example/l.tar.gz")),
    ("repeated-signature", HTTPS, offer()[:-1] + ', "signature": "b3RoZXI="}'),
    ("not-object", HTTPS, '["1.2.0"]'),
    ("nul-then-offer", HTTPS, offer(version="1.0.0") + "\u0000" + offer(version="9.9.9")),
    ("current", 1, ""),
    ("not-found", 2, '{"error": "no such platform"}'),
    ("server-error", 3, "oops"),
]:
    write("update_offer", name, bytes([first]) + body.encode())


# ---- the record of the installed files, checked against the fuzz target's fixture
# payload root (file_list_fuzz.cpp makes the same files).
import hashlib


def sha(text):
    return hashlib.sha256(text.encode()).hexdigest()


FIXTURE = {
    "game/Game.app/Contents/MacOS/game": "#!/bin/sh\necho game\n",
    "game/Game.app/Contents/Info.plist": "<plist/>\n",
    "game/empty": "",
    "game/locked": "locked\n",
    "content/Game-Mac_P.pak": "pak bytes\n",
}


def entry(path, text=None, size=None, digest=None):
    text = FIXTURE.get(path, "") if text is None else text
    return {"path": path, "size": len(text.encode()) if size is None else size,
            "sha256": sha(text) if digest is None else digest}


def record(files, **extra):
    r = {"format": "veltaris-game-files-v1", "shell_version": "2.4.0", "version": "2.4.1", "files": files}
    r.update(extra)
    return json.dumps(r, indent="\t")


INTACT = [entry(p) for p in FIXTURE]
write("file_list", "intact", record(INTACT))
write("file_list", "damaged", record([entry("game/Game.app/Contents/Info.plist", digest="0" * 64),
                                      entry("content/Game-Mac_P.pak", size=3),
                                      entry("game/empty", digest=sha("x"))]))
write("file_list", "missing", record([entry("game/gone"), entry("content/gone.pak"), entry("game/empty/below")]))
write("file_list", "links-pipe-folder", record([
    entry("game/to-app/Contents/Info.plist", FIXTURE["game/Game.app/Contents/Info.plist"]),
    entry("game/to-empty", ""), entry("game/pipe", ""), entry("game/dir", ""), entry("game/Game.app", "")]))
write("file_list", "upper-case", record([entry("content/Game-Mac_P.pak", digest=sha("pak bytes\n").upper())]))
write("file_list", "huge-sizes", record([entry("game/empty", size=18446744073709551615), entry("game/locked", size=2)]))
write("file_list", "empty", record([]))
write("file_list", "hostile-paths", record([entry(p) for p in ["game/../outside", "/etc/passwd", "game//empty", "game/./empty", "other/x", "game/"]]))
write("file_list", "other-format", record(INTACT, format="veltaris-game-files-v2"))

# The two wrong readings of a record, and the two shapes the strict reader also refuses:
# text after a NUL byte, a second "files" member, a path listed twice, nesting past 64.
def regress(target, name, data):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "regress-" + name), "wb") as f:
        f.write(data.encode() if isinstance(data, str) else data)


regress("file_list", "nul-then-garbage", record(INTACT) + "\u0000" + '{"files": "anything at all"')
regress("file_list", "repeated-files", record(INTACT)[:-1] + ',\n\t"files": []\n}')
regress("file_list", "repeated-path", record([entry("game/empty"), entry("game/empty", "x")]))
regress("file_list", "deep", record(INTACT)[:-1] + ',\n\t"extra": ' + "[" * 100 + "]" * 100 + "\n}")


# ---- the listing an unpack writes into the record: a byte (bit 0: a launcher update,
# tar.gz, instead of the game's zip), then the archive.
def stored_zip(entries):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_STORED) as z:
        for name, data in entries:
            info = zipfile.ZipInfo(name, date_time=(2026, 1, 1, 0, 0, 0))
            info.create_system = 3
            info.external_attr = (stat.S_IFREG | 0o644) << 16
            z.writestr(info, data)
    return buf.getvalue()


def stated_size(zip_data, size):
    """The zip with every header stating `size` as its entry's uncompressed length."""
    data = bytearray(zip_data)
    for sig, at in ((b"PK\x03\x04", 22), (b"PK\x01\x02", 24)):
        pos = data.find(sig)
        while pos >= 0:
            data[pos + at:pos + at + 4] = size.to_bytes(4, "little")
            pos = data.find(sig, pos + 4)
    return bytes(data)


def gnu_sparse_tar_gz(name, realsize, pieces):
    """An old-GNU sparse member: `pieces` are (offset, bytes) with holes between them."""
    stored = b"".join(p for _, p in pieces)
    h = bytearray(512)
    h[0:len(name)] = name.encode()
    h[100:108] = b"0000644\0"
    h[108:116] = b"0000000\0"
    h[116:124] = b"0000000\0"
    h[124:136] = b"%011o\0" % len(stored)
    h[136:148] = b"%011o\0" % 1765843200
    h[156:157] = b"S"
    h[257:265] = b"ustar  \0"
    for i, (offset, piece) in enumerate(pieces[:4]):
        base = 386 + i * 24
        h[base:base + 12] = b"%011o\0" % offset
        h[base + 12:base + 24] = b"%011o\0" % len(piece)
    h[483:495] = b"%011o\0" % realsize
    h[148:156] = b" " * 8
    h[148:156] = b"%06o\0 " % sum(h)
    body = stored + b"\0" * (-len(stored) % 512)
    out = io.BytesIO()
    with gzip.GzipFile(fileobj=out, mode="wb", mtime=0) as g:
        g.write(bytes(h) + body + b"\0" * 1024)
    return out.getvalue()


GAME = [("Game.app/", "dir", "", 0o755), ("Game.app/Contents/", "dir", "", 0o755),
        ("Game.app/Contents/MacOS/game", "file", "#!/bin/sh\necho game\n", 0o755),
        ("Game.app/Contents/Info.plist", "file", "<plist/>", 0o644),
        ("Game.app/Contents/current", "link", "MacOS", 0)]
write("unpack_listing", "game", b"\0" + zip_bytes(GAME))
write("unpack_listing", "same-name-twice", b"\0" + zip_bytes([("a", "file", "first", 0o644),
                                                              ("d/", "dir", "", 0o755),
                                                              ("a", "file", "second, longer", 0o600)]))
write("unpack_listing", "file-then-link", b"\0" + zip_bytes([("a", "file", "a file", 0o644), ("b", "file", "b", 0o644),
                                                             ("a", "link", "b", 0)]))
write("unpack_listing", "empty-and-dot-names", b"\0" + zip_bytes([("./e", "file", "", 0o644), ("x//y/./z", "file", "z", 0o644)]))
write("unpack_listing", "stored", b"\0" + stored_zip([("s/one", b"stored bytes"), ("s/two", b"\x00\xff" * 300)]))
write("unpack_listing", "not-utf8-names", b"\0" + stored_zip([("caf\u00e9", b"cp437"), ("caf\u00e9/x", b"below")]))
write("unpack_listing", "update", b"\1" + tar_bytes([
    {"name": "bin/", "kind": "dir"}, {"name": "bin/veltaris-launcher", "kind": "file", "data": "#!/bin/sh\n", "mode": 0o755},
    {"name": "launcher", "kind": "link", "target": "bin/veltaris-launcher"}]))
write("unpack_listing", "update-same-name-twice", b"\1" + tar_bytes([{"name": "f", "kind": "file", "data": "one"},
                                                                    {"name": "f", "kind": "file", "data": "two!"}]))
write("unpack_listing", "update-sparse", b"\1" + gnu_sparse_tar_gz("holes", 4096, [(1024, b"A" * 512), (3072, b"B" * 512)]))

# A zip entry whose data is shorter (padded with zeros to the stated 5,000 bytes) or longer
# (cut to the stated 10) than its headers say.
regress("unpack_listing", "stated-longer-than-data",
        b"\0" + stated_size(zip_bytes([("Game.app/Contents/MacOS/game", "file", "0123456789", 0o755)]), 5000))
regress("unpack_listing", "stated-shorter-than-data",
        b"\0" + stated_size(zip_bytes([("Game.app/Contents/MacOS/game", "file", "0123456789" * 500, 0o755)]), 10))


# ---- zip central directory and the plan of an update by changed entries
def raw_zip64(entries, comment=b""):
    """Stored entries with zip64 extra fields everywhere, the zip64 end record and its locator."""
    import struct
    import zlib
    out, cd = bytearray(), bytearray()
    for name, data in entries:
        name = name.encode()
        at = len(out)
        crc = zlib.crc32(data)
        out += struct.pack("<IHHHHHIIIHH", 0x04034b50, 45, 0, 0, 0x6000, 0x5821, crc, 0xFFFFFFFF, 0xFFFFFFFF,
                           len(name), 20) + name + struct.pack("<HHQQ", 1, 16, len(data), len(data)) + data
        cd += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014b50, 0x032d, 45, 0, 0, 0x6000, 0x5821, crc, 0xFFFFFFFF,
                          0xFFFFFFFF, len(name), 28, 0, 0, 0, 0o100644 << 16, 0xFFFFFFFF) + name + \
            struct.pack("<HHQQQ", 1, 24, len(data), len(data), at)
    cd_offset = len(out)
    out += cd
    z64 = len(out)
    out += struct.pack("<IQHHIIQQQQ", 0x06064b50, 44, 45, 45, 0, 0, len(entries), len(entries), len(cd), cd_offset)
    out += struct.pack("<IIQI", 0x07064b50, 0, z64, 1)
    out += struct.pack("<IHHHHIIH", 0x06054b50, 0, 0, 0xFFFF, 0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF, len(comment)) + comment
    return bytes(out)


def forced_zip64(entries):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in entries:
            info = zipfile.ZipInfo(name, date_time=(2026, 1, 1, 0, 0, 0))
            info.compress_type = zipfile.ZIP_DEFLATED
            with z.open(info, "w", force_zip64=True) as f:
                f.write(data)
    return buf.getvalue()


def as_directory(zip_data):
    """The header the target reads (entry count, directory offset) and the directory's bytes."""
    import struct
    end = zip_data.rfind(b"PK\x05\x06")
    _, _, _, _, count, size, offset, _ = struct.unpack("<IHHHHIIH", zip_data[end:end + 22])
    if offset == 0xFFFFFFFF:
        z64 = zip_data.rfind(b"PK\x06\x06")
        count, size, offset = struct.unpack("<QQQ", zip_data[z64 + 32:z64 + 56])
    return struct.pack("<HI", count, offset) + zip_data[offset:offset + size]


kept_like = [("Game.app/", "dir", "", 0o755), ("Game.app/Contents/MacOS/game", "file", "#!/bin/sh\necho game\n", 0o755),
             ("data.pak", "file", "pak bytes, changed\n" * 20, 0o644)]
write("zip_directory", "plain", zip_bytes(kept_like))
write("zip_directory", "stored-comment", stored_zip([("a/one", b"one"), ("a/two", b"\x00\xff" * 100)]) [:-2] +
      b"\x07\x00release")
write("zip_directory", "zip64-records", raw_zip64([("Game.app/Contents/MacOS/game", b"#!/bin/sh\necho game\n"),
                                                   ("data.pak", b"pak bytes\n")], b"zip64"))
write("zip_directory", "zip64-local-extra", forced_zip64([("Game.app/Contents/MacOS/game", b"#!/bin/sh\n"),
                                                          ("big.pak", bytes(range(256)) * 40)]))
write("zip_directory", "directory", as_directory(zip_bytes(kept_like)))
write("zip_directory", "directory-zip64", as_directory(raw_zip64([("x", b"1"), ("y/z", b"22")])))
