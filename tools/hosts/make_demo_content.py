#!/usr/bin/python3
"""Writes the file host's content for the launcher demo into a folder.

  ROOT/main/version.txt                        the newest game version
  ROOT/main/launcherversion.txt                the newest launcher version
  ROOT/main/news.txt                           news in the launcher's markup
  ROOT/releases/download/Latest/latest.zip     the game: "Morvath Online.exe"

The game in the archive is a small shell program, stored with its Unix
permission bits so that it runs once unpacked. When started it writes the
marker file "played.txt" into the folder it was started from and prints a
greeting.

With --archive the archive misbehaves instead:

  refused    every entry escapes the install folder ("../", an absolute path)
  damaged    the program is stored whole, a second entry's checksum is wrong

Usage: make_demo_content.py ROOT [--version V] [--launcher-version V]
                            [--archive game|refused|damaged]
"""
import argparse
import os
import struct
import zipfile

GAME = """#!/bin/sh
# The demo's stand-in for the game: leaves a marker and says hello.
date > "played.txt"
echo "Morvath Online would start here."
"""

NEWS = """[fnt_main][c_yellow]Welcome to Morvath Online![/c]

[c_lime]Version {version}[/c] is out. Press [c_orange]Update[/c] to install it.

[wave]The northern marshes are open again.[/wave]
[scale,2]Big[/s] news and [alpha,0.5]quiet[/a] news alike.

Servers are back after maintenance; thank you for waiting.
"""


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("root")
    ap.add_argument("--version", default="1.2")
    ap.add_argument("--launcher-version", default="1.1")
    ap.add_argument("--archive", choices=["game", "refused", "damaged"], default="game")
    args = ap.parse_args()

    main_dir = os.path.join(args.root, "main")
    release_dir = os.path.join(args.root, "releases", "download", "Latest")
    os.makedirs(main_dir, exist_ok=True)
    os.makedirs(release_dir, exist_ok=True)
    # Texts without a line end, so that an installed version reads back equal.
    with open(os.path.join(main_dir, "version.txt"), "w") as f:
        f.write(args.version)
    with open(os.path.join(main_dir, "launcherversion.txt"), "w") as f:
        f.write(args.launcher_version)
    with open(os.path.join(main_dir, "news.txt"), "w") as f:
        f.write(NEWS.format(version=args.version))

    archive = os.path.join(release_dir, "latest.zip")
    if args.archive == "refused":
        with zipfile.ZipFile(archive, "w", zipfile.ZIP_STORED) as z:
            z.writestr("../escaped.txt", "outside the install folder\n")
            z.writestr("/tmp/morvath_absolute.txt", "an absolute path\n")
        return
    with zipfile.ZipFile(archive, "w", zipfile.ZIP_DEFLATED) as z:
        info = zipfile.ZipInfo("Morvath Online.exe")
        info.create_system = 3  # Unix, so the permission bits below count
        info.external_attr = (0o100755 & 0xFFFF) << 16
        info.compress_type = zipfile.ZIP_DEFLATED
        z.writestr(info, GAME)
        z.writestr("README.txt", "Morvath Online demo build.\n")
    if args.archive == "damaged":
        damage_last_checksum(archive, "README.txt")


def damage_last_checksum(archive, name):
    """Flips the stored checksum of one entry in its local and central headers."""
    with open(archive, "rb") as f:
        data = bytearray(f.read())
    encoded = name.encode()
    # (signature, checksum offset, name length offset, name offset) of the
    # local and the central headers.
    for signature, crc_at, length_at, name_at in ((b"PK\x03\x04", 14, 26, 30), (b"PK\x01\x02", 16, 28, 46)):
        at = data.find(signature)
        while at >= 0:
            length = struct.unpack_from("<H", data, at + length_at)[0]
            if data[at + name_at:at + name_at + length] == encoded:
                crc = struct.unpack_from("<I", data, at + crc_at)[0]
                struct.pack_into("<I", data, at + crc_at, crc ^ 0xFFFFFFFF)
            at = data.find(signature, at + 4)
    with open(archive, "wb") as f:
        f.write(data)

if __name__ == "__main__":
    main()
