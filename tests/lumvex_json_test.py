#!/usr/bin/env python3
"""lumvex -j against lumvex's own text report: for images made here (whole,
damaged, cut, animated, scrambled, not images at all) and every combination of
-c, -k and -q, each line must parse with a strict JSON parser and say what the
text report says: the status, the failure, the header fields, the chunks that
-c lists at the offsets the file holds them, the findings in order and what
they belong to; odd names must come back whole.

Usage: lumvex_json_test.py LUMVEX KAVREL"""
import json
import os
import re
import struct
import subprocess
import sys
import tempfile
import zlib

LUMVEX, KAVREL = sys.argv[1], sys.argv[2]
failures = []


def fail(what):
    failures.append(what)
    print("FAIL:", what)


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))


SIGNATURE = b"\x89PNG\r\n\x1a\n"


def ihdr(width, height, depth=8, color=2, interlace=0):
    return chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, depth, color, 0, 0, interlace))


def rows(width, height, channels, seed=1):
    out = b""
    for y in range(height):
        out += b"\0" + bytes((seed * 7 + y * 13 + x * 3) & 0xFF for x in range(width * channels))
    return out


def still(width=8, height=6, extra=b""):
    return (SIGNATURE + ihdr(width, height) + chunk(b"gAMA", struct.pack(">I", 45455)) + extra +
            chunk(b"IDAT", zlib.compress(rows(width, height, 3))) + chunk(b"IEND", b""))


def fctl(sequence, width, height):
    return chunk(b"fcTL", struct.pack(">IIIIIHHBB", sequence, width, height, 0, 0, 1, 10, 0, 0))


def animation(damaged_frame=False):
    w, h = 6, 4
    second = zlib.compress(rows(w, h, 3, seed=5))
    if damaged_frame:
        second = second[:2] + bytes(b ^ 0x5A for b in second[2:])
    return (SIGNATURE + ihdr(w, h) + chunk(b"acTL", struct.pack(">II", 2, 3)) + fctl(0, w, h) +
            chunk(b"IDAT", zlib.compress(rows(w, h, 3))) + fctl(1, w, h) +
            chunk(b"fdAT", struct.pack(">I", 2) + second) + chunk(b"IEND", b""))


def flipped(data, from_end):
    data = bytearray(data)
    data[len(data) - from_end] ^= 0x55
    return bytes(data)


def indexed_out_of_range():
    w, h = 4, 2
    palette = chunk(b"PLTE", bytes([0, 0, 0, 255, 255, 255]))
    data = b"\0" + bytes([0, 1, 0, 1]) + b"\0" + bytes([1, 0, 7, 0])
    return (SIGNATURE + ihdr(w, h, 8, 3) + palette + chunk(b"IDAT", zlib.compress(data)) +
            chunk(b"IEND", b""))


def fixtures(folder):
    plain = still()
    files = {
        "plain.png": plain,
        "crc.png": flipped(plain, 20),
        "cut.png": plain[: len(plain) // 2 + 3],
        "after.png": plain + b"trailing bytes",
        "lower-iend.png": still(extra=chunk(b"iEND", b"")),
        "animation.png": animation(),
        "frame.png": animation(damaged_frame=True),
        "indexed.png": indexed_out_of_range(),
        "header.png": SIGNATURE + chunk(b"IEND", b""),
        "short-header.png": SIGNATURE + ihdr(3, 3)[:15],
        "notes.txt": b"not an image\n",
        "empty.png": b"",
        "scrambled.png": plain,
        "scrambled-animation.png": animation(),
        "scrambled-unchecked.png": SIGNATURE + ihdr(4, 4) + chunk(b"IDAT", b"never zlib") +
        chunk(b"IEND", b""),
    }
    for name, data in files.items():
        with open(os.path.join(folder, name), "wb") as out:
            out.write(data)
    for name in ("scrambled.png", "scrambled-animation.png", "scrambled-unchecked.png"):
        subprocess.run([KAVREL, name], cwd=folder, check=True, stdout=subprocess.DEVNULL)
    os.mkdir(os.path.join(folder, "folder"))
    return sorted(files) + ["folder", "missing.png"]


def strict_json(text):
    def no_constant(name):
        raise ValueError("not JSON: " + name)

    def no_duplicates(pairs):
        keys = [key for key, _ in pairs]
        if len(keys) != len(set(keys)):
            raise ValueError("duplicate member")
        return dict(pairs)

    return json.loads(text, parse_constant=no_constant, object_pairs_hook=no_duplicates)


def run(arguments, folder):
    result = subprocess.run([LUMVEX] + arguments, cwd=folder, capture_output=True, timeout=30)
    return result.returncode, result.stdout, result.stderr


USUAL = re.compile(rb"^(Reading file |PNG Image Header: |BitDepth |Compression |"
                   rb"Chunk \S*    len=|No errors$|\d+ errors?$)")
FAILURES = (b"File Error!", b"Not a png file!", b"Header not found!")


def text_facts(output):
    """What the text report says: header, listed chunks, findings, failure."""
    lines = output.split(b"\n")[:-1]
    facts = {"header": None, "listed": [], "findings": [], "error": None}
    for i, line in enumerate(lines):
        if line.startswith(b"PNG Image Header: Size ") and facts["header"] is None:
            width, height = re.match(rb"PNG Image Header: Size (\d+) x (\d+)$", line).groups()
            depth, color, name = re.match(rb"BitDepth (\d+), ColorType (\d+) \((.*)\)$",
                                          lines[i + 1]).groups()
            compression, filt, interlace = re.match(
                rb"Compression (\d+), Filter (\d+), Interlace (\d+)$", lines[i + 2]).groups()
            facts["header"] = {"width": int(width), "height": int(height),
                               "bit_depth": int(depth), "color_type": int(color),
                               "color_type_name": name.decode(), "compression": int(compression),
                               "filter": int(filt), "interlace": int(interlace)}
        elif line.startswith(b"Chunk ") and b"    len=" in line:
            facts["listed"].append(line.decode("latin-1"))
        elif line in FAILURES:
            facts["error"] = line.decode()
        elif not USUAL.match(line):
            facts["findings"].append(line.decode("latin-1"))
    return facts


def listing_line(entry):
    return "Chunk %s    len=%6d       crc=%s" % (entry["type"], entry["length"], entry["crc"])


def check_object(name, flags, folder, report, status, output):
    where = "%s %s" % (" ".join(flags), name)
    if report.get("file") != name:
        fail(where + ": file is " + repr(report.get("file")))
    if report["status"] != status:
        fail("%s: status %s, the text report's %s" % (where, report["status"], status))
    text = text_facts(output)
    if report["header"] != text["header"]:
        fail("%s: header %s, not %s" % (where, report["header"], text["header"]))
    if report["error"] != (text["error"] if status == 255 else None):
        fail("%s: error %r, not %r" % (where, report["error"], text["error"]))
    listing = "-c" in flags
    check = "-k" in flags
    if ("chunks" in report) != (listing or check):
        fail(where + ": chunks given or missing")
    path = os.path.join(folder, name)
    data = open(path, "rb").read() if os.path.isfile(path) else b""
    for entry in report.get("chunks", []):
        at = entry["offset"]
        if data[at:at + 4] != struct.pack(">i", entry["length"]) or \
                data[at + 4:at + 8].decode("latin-1") != entry["type"]:
            fail("%s: no %s chunk of length %d at %d" % (where, entry["type"], entry["length"], at))
        if check and entry["crc_ok"] != (data[at + 8 + entry["length"]:][:4] ==
                                         struct.pack(">I", zlib.crc32(data[at + 4:at + 8 + entry["length"]]))
                                         and len(data) >= at + 12 + entry["length"]):
            fail("%s: crc_ok of the chunk at %d" % (where, at))
    if listing and not check:
        listed = [listing_line(e) for e in report["chunks"]
                  if not (e["type"].upper() == "IHDR" and e["length"] == 13)]
        if listed != text["listed"]:
            fail("%s: chunks %s, the listing %s" % (where, listed, text["listed"]))
    if check:
        texts = [finding["text"] for finding in report["findings"]]
        if texts != text["findings"]:
            fail("%s: findings %s, the report's %s" % (where, texts, text["findings"]))
        offsets = {e["offset"]: e["type"] for e in report["chunks"]}
        for finding in report["findings"]:
            if "offset" in finding and offsets.get(finding["offset"]) != finding["chunk"]:
                fail("%s: finding %r at no chunk" % (where, finding))
            named = re.search(r"\bframe (\d+)", finding["text"])
            if named and finding.get("frame") != int(named.group(1)):
                fail("%s: finding %r not of its frame" % (where, finding))
    elif "findings" in report:
        fail(where + ": findings without -k")


def main():
    with tempfile.TemporaryDirectory() as folder:
        names = fixtures(folder)
        for flags in ([], ["-c"], ["-k"], ["-k", "-c"]):
            for name in names:
                status, output, _ = run(flags + ["--", name], folder)
                json_status, line, errors = run(["-j"] + flags + ["--", name], folder)
                if json_status != status or errors:
                    fail("-j %s %s: status %d, errors %r" % (flags, name, json_status, errors))
                if not line.endswith(b"\n") or line.count(b"\n") != 1:
                    fail("-j %s %s: not one line" % (flags, name))
                    continue
                check_object(name, flags, folder, strict_json(line), status, output)

            # A batch: one line per name, in order; with -q only those that fail.
            for quiet in ([], ["-q"]):
                status, output, errors = run(["-j"] + quiet + flags + ["--"] + names, folder)
                reports = [strict_json(line) for line in output.splitlines()]
                wanted = [name for name in names
                          if not quiet or run(flags + ["--", name], folder)[0] != 0]
                if [report["file"] for report in reports] != wanted:
                    fail("-j %s %s batch: files %s" % (quiet, flags, [r["file"] for r in reports]))
                if status != 255 or errors:
                    fail("-j %s %s batch: status %d, errors %r" % (quiet, flags, status, errors))

        # Facts the text report does not show as such.
        expected = {
            "scrambled.png": (True, "mac?", None),
            "scrambled-animation.png": (True, "F", {"frames": 2, "plays": 3}),
            "scrambled-unchecked.png": (True, "U", None),
            "animation.png": (False, None, {"frames": 2, "plays": 3}),
            "plain.png": (False, None, None),
        }
        for flags in ([], ["-c"], ["-k"]):
            for name, (scrambled, form, played) in expected.items():
                report = strict_json(run(["-j"] + flags + [name], folder)[1])
                if (report["scrambled"], report.get("marker_form"), report["animation"]) != \
                        (scrambled, form, played):
                    fail("-j %s %s: scrambled %s %s, animation %s" % (
                        flags, name, report["scrambled"], report.get("marker_form"),
                        report["animation"]))
        frame = strict_json(run(["-jk", "frame.png"], folder)[1])
        if not any(f.get("frame") == 2 and f.get("chunk") == "fdAT" for f in frame["findings"]):
            fail("the damaged frame's finding does not name frame 2 and its fdAT: %s" %
                 frame["findings"])

        # Names that JSON must escape, and one that is no UTF-8 at all.
        odd = ["quo\"te.png", "back\\slash.png", "ctl\x01\x1f\x7f.png", "-dash.png",
               "new\nline.png", "citt\u00e0 \u2019.png"]
        odd_bytes = [name.encode() for name in odd] + [b"latin\xe0\xff.png"]
        for raw in odd_bytes:
            with open(os.path.join(folder.encode(), raw), "wb") as out:
                out.write(still())
        result = subprocess.run([LUMVEX.encode(), b"-j", b"--"] + odd_bytes, cwd=folder,
                                capture_output=True, timeout=30)
        lines = result.stdout.splitlines()
        if len(lines) != len(odd_bytes):
            fail("odd names: %d lines for %d names" % (len(lines), len(odd_bytes)))
        for raw, line in zip(odd_bytes, lines):
            report = strict_json(line)
            given = bytes.fromhex(report["file_bytes"]) if "file_bytes" in report \
                else report["file"].encode()
            if given != raw:
                fail("odd name %r came back as %r" % (raw, given))
            if "file_bytes" in report and raw.decode("utf-8", "replace") != report["file"]:
                fail("odd name %r: file is %r" % (raw, report["file"]))

        # A full standard output ends the run as without -j.
        with open("/dev/full", "wb") as full:
            status = subprocess.run([LUMVEX, "-j", "plain.png", "crc.png"], cwd=folder,
                                    stdout=full, stderr=subprocess.DEVNULL, timeout=30).returncode
        if status != 255:
            fail("-j into a full disk: status %d" % status)

    if failures:
        return 1
    print("every JSON line parses and says what the text report says")
    return 0


sys.exit(main())
