#!/usr/bin/env python3
"""The demo's sample game sources, made reproducibly (the same bytes on every run).

    sample.py versions DIR   four versions of a game (DIR/1.0, 1.1, 1.2, 2.0), each with its plain
                             files (files/) and the folders that become its packages (model/,
                             system/, from 2.0 on also map_town/): the normal update demo
    sample.py release DIR [--scale N] [--first-map M]
                             one release for a streaming installation: plain files (files/) and the
                             folders of the packages system, animation, model and the maps s01 to
                             s03, every item under "data\\" inside its package; N (default 1.0)
                             scales the number of items (the window test uses a small release), M
                             (default 1.0) that of the first map's once more
"""
import argparse
import os
import random

WORDS = ["monster", "skill", "level", "map", "npc", "quest", "item", "sword", "shield", "potion"]


def text(rng, n):
    out, length = [], 0
    while length < n:
        word = rng.choice(WORDS) + ("\r\n" if rng.random() < 0.1 else " ")
        out.append(word)
        length += len(word)
    return "".join(out)[:n].encode()


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def versions(root):
    names = ["1.0", "1.1", "1.2", "2.0"]
    for i, v in enumerate(names):
        rng = random.Random(1000)  # the same base content in every version ...
        base = os.path.join(root, v)
        write(os.path.join(base, "files/bin/game.exe"), rng.randbytes(65536))
        write(os.path.join(base, "files/readme.txt"), b"Sample game\r\n")
        for k in range(300):
            write(os.path.join(base, "model/mesh/m%03d.bin" % k), text(rng, rng.randint(500, 20000)))
        for k in range(40):
            write(os.path.join(base, "system/text/t%02d.txt" % k), text(rng, 3000))
        write(os.path.join(base, "system/cfg/game.ini"), b"[game]\r\nversion=1.0\r\n")
        # ... and what each version changes on top of the one before.
        for j in range(1, i + 1):
            rng = random.Random(j)
            write(os.path.join(base, "files/bin/core.dll"), rng.randbytes(8192 + j))
            write(os.path.join(base, "files/readme.txt"), ("Sample game %s\r\n" % names[j]).encode())
            for k in rng.sample(range(300), 60):
                write(os.path.join(base, "model/mesh/m%03d.bin" % k), text(rng, rng.randint(500, 20000)))
            for k in range(20):
                write(os.path.join(base, "model/v%d/new%02d.bin" % (j, k)), text(rng, 4000))
            write(os.path.join(base, "system/cfg/game.ini"), ("[game]\r\nversion=%s\r\n" % names[j]).encode())
        if i == 3:
            for k in range(50):
                write(os.path.join(base, "map_town/terrain/h%02d.bin" % k), text(random.Random(k), 6000))


def release(root, scale, first_map):
    def count(n):
        return max(1, int(n * scale))
    rng = random.Random(2024)
    write(os.path.join(root, "files/bin/game.exe"), rng.randbytes(262144))
    write(os.path.join(root, "files/config/ClientCfg.xml"), b'<root><item name="Windowed" value="1"/></root>\r\n')
    write(os.path.join(root, "files/readme.txt"), b"Sample game\r\n")
    for k in range(count(60)):
        write(os.path.join(root, "system/data/text/t%02d.txt" % k), text(rng, 4000))
    for k in range(count(300)):
        write(os.path.join(root, "animation/data/animation/a%03d.ani" % k), rng.randbytes(rng.randint(2000, 30000)))
    for k in range(count(500)):
        write(os.path.join(root, "model/data/model/mesh/m%03d.bin" % k), rng.randbytes(rng.randint(4000, 60000)))
    for m in ("s01", "s02", "s03"):
        for k in range(count(120 * (first_map if m == "s01" else 1))):
            write(os.path.join(root, "map_%s/data/map/%s/h%03d.bin" % (m, m, k)), rng.randbytes(rng.randint(5000, 40000)))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("kind", choices=["versions", "release"])
    parser.add_argument("dir")
    parser.add_argument("--scale", type=float, default=1.0)
    parser.add_argument("--first-map", type=float, default=1.0)
    args = parser.parse_args()
    if args.kind == "versions":
        versions(args.dir)
    else:
        release(args.dir, args.scale, args.first_map)


if __name__ == "__main__":
    main()
