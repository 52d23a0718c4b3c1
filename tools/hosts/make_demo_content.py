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

Usage: make_demo_content.py ROOT [--version V] [--launcher-version V]
"""
import argparse
import os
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

    with zipfile.ZipFile(os.path.join(release_dir, "latest.zip"), "w", zipfile.ZIP_DEFLATED) as z:
        info = zipfile.ZipInfo("Morvath Online.exe")
        info.create_system = 3  # Unix, so the permission bits below count
        info.external_attr = (0o100755 & 0xFFFF) << 16
        info.compress_type = zipfile.ZIP_DEFLATED
        z.writestr(info, GAME)
        z.writestr("README.txt", "Morvath Online demo build.\n")


if __name__ == "__main__":
    main()
