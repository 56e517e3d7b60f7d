#!/usr/bin/env python3
"""Writes the seed corpora in fuzz/seeds/ from the string literals of the tests."""
import ast
import hashlib
import pathlib
import re

ROOT = pathlib.Path(__file__).resolve().parent.parent
SEEDS = ROOT / "fuzz" / "seeds"

RAW = re.compile(r'R"\((.*?)\)"', re.S)
PLAIN = re.compile(r'"((?:[^"\\\n]|\\.)*)"')
LIST = re.compile(r'\{(\s*"(?:[^"\\\n]|\\.)*"(?:\s*,\s*"(?:[^"\\\n]|\\.)*")*\s*)\}')


def literal(body: str) -> bytes:
    # C++ escapes are close enough to Python's for test fixtures.
    try:
        return ast.literal_eval('b"' + body + '"') if body.isascii() else body.encode()
    except (SyntaxError, ValueError):
        return body.encode("utf-8", "surrogateescape")


def strings(path: pathlib.Path):
    text = path.read_text()
    for m in RAW.finditer(text):
        yield m.group(1).encode()
    for m in PLAIN.finditer(RAW.sub("", text)):
        yield literal(m.group(1))


def lists(path: pathlib.Path):
    for m in LIST.finditer(path.read_text()):
        yield [literal(s) for s in PLAIN.findall(m.group(1))]


def write(target: str, data: bytes):
    folder = SEEDS / target
    folder.mkdir(parents=True, exist_ok=True)
    (folder / hashlib.sha1(data).hexdigest()[:16]).write_bytes(data)


def main():
    sdk_tests = [ROOT / "sdk/tests" / n for n in ("chat_test.cpp", "media_test.cpp", "decode_test.cpp", "request_test.cpp")]
    for path in sdk_tests:
        for s in strings(path):
            if s.lstrip().startswith((b"{", b"[")) and b"{{" not in s:
                write("decode_responses", s)
    for s in strings(ROOT / "sdk/tests/error_test.cpp"):
        for status in (b"\x01\x90", b"\x01\xf7", b"\x00\x00"):
            write("api_error", status + s)
    write("response_meta", b"X-ORU-Request-Id: req-1\nX-ORU-Model:m\nx-oru-cost-ticks: 42\nX-ORU-Balance-After:-7\n")
    for s in strings(ROOT / "sdk/tests/builder_test.cpp"):
        if b":" in s or s.startswith(b"X-ORU") or s.startswith(b"x-oru"):
            write("response_meta", s)
    for s in strings(ROOT / "modules/oru/tests/base64_test.cpp"):
        write("base64", s)
    for name in ("media_new_opts_test.cpp", "media_edit_test.cpp", "chat_test.cpp", "cli_test.cpp", "dispatch_test.cpp"):
        for args in lists(ROOT / "modules/oru/tests" / name):
            write("arguments", b"\0".join(args))
    for name in ("dispatch_test.cpp", "chat_test.cpp", "media_new_test.cpp", "media_edit_test.cpp", "gallery_test.cpp"):
        for words in lists(ROOT / "modules/oru/tests" / name):
            if words and words[0] in (b"chat", b"media", b"gallery", b"image", b"video", b"music", b"speech", b"tts",
                                      b"help", b"--describe", b"--version"):
                write("arguments", b"\0".join(words))
    for name in ("sniff_test.cpp", "route_edit_test.cpp"):
        for s in strings(ROOT / "core/tests" / name):
            if len(s) >= 4:
                write("sniff_route", s)
                write("sniff_route", b"shot.png\0make it blue\0" + s)


if __name__ == "__main__":
    main()
