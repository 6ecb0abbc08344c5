#!/usr/bin/python3
"""Writes a registry catalogue of plausible size to standard output.

    make_catalogue.py [APPS]      (default 500: about 2.1 MB)

Apps app1 .. appN, each with a description of about 600 bytes and 15 versions with short release
notes, in the block style registries write.
"""
import sys


def main():
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 500
    words = ("validates relays stores serves indexes backs up restores syncs the node wallet "
             "channels payments blocks headers peers keys").split()
    out = []
    for i in range(1, count + 1):
        long_text = " ".join(words[(i + k) % len(words)] for k in range(90))[:600]
        out.append(f"app{i}:\n")
        out.append(f'  title: "App number {i}"\n')
        out.append("  icon-type: png\n")
        out.append("  description:\n")
        out.append(f'    short: "The short description of app {i}"\n')
        out.append(f'    long: "{long_text}"\n')
        out.append("  version-info:\n")
        for v in range(15, 0, -1):
            notes = " ".join(words[(i * v + k) % len(words)] for k in range(28))[:190]
            out.append(f'    - version: "{v // 10}.{v % 10}.{i % 7}"\n')
            out.append(f'      release-notes: "Version {v}: {notes}"\n')
    sys.stdout.write("".join(out))


if __name__ == "__main__":
    main()
