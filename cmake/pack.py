#!/usr/bin/env python3
"""pack.py zip|tar.gz OUT STAGE NAME: packs STAGE/NAME into OUT so that the
same files give the same bytes: entries in sorted order, every time
SOURCE_DATE_EPOCH, owner root, modes 0755 (folders, executables) or 0644."""
import gzip
import os
import stat
import sys
import tarfile
import time
import zipfile


def entries(stage, name):
    """(archive path, file path or None for a folder), sorted by path."""
    found = [(name, None)]
    for dirpath, dirnames, filenames in os.walk(os.path.join(stage, name)):
        rel = os.path.relpath(dirpath, stage)
        found += [(f"{rel}/{d}", None) for d in dirnames]
        found += [(f"{rel}/{f}", os.path.join(dirpath, f)) for f in filenames]
    return sorted(found)


def mode_of(path):
    if path is None or os.stat(path).st_mode & stat.S_IXUSR:
        return 0o755
    return 0o644


def write_tgz(out, items, epoch):
    with open(out, "wb") as raw, gzip.GzipFile(filename="", mode="wb", fileobj=raw, mtime=0) as gz:
        with tarfile.open(fileobj=gz, mode="w", format=tarfile.PAX_FORMAT) as tar:
            for arcname, path in items:
                info = tarfile.TarInfo(arcname)
                info.mtime = epoch
                info.mode = mode_of(path)
                info.uid = info.gid = 0
                info.uname = info.gname = "root"
                if path is None:
                    info.type = tarfile.DIRTYPE
                    tar.addfile(info)
                else:
                    info.size = os.path.getsize(path)
                    with open(path, "rb") as f:
                        tar.addfile(info, f)


def write_zip(out, items, epoch):
    # ZIP times are local times from 1980 on; write the UTC time.
    when = time.gmtime(max(epoch, 315532800))[:6]
    with zipfile.ZipFile(out, "w") as z:
        for arcname, path in items:
            info = zipfile.ZipInfo(arcname + ("/" if path is None else ""), date_time=when)
            info.create_system = 3  # Unix, so the modes below are read
            kind = stat.S_IFDIR if path is None else stat.S_IFREG
            info.external_attr = (kind | mode_of(path)) << 16
            if path is None:
                info.external_attr |= 0x10  # MS-DOS folder flag
                z.writestr(info, b"")
            else:
                info.compress_type = zipfile.ZIP_DEFLATED
                with open(path, "rb") as f:
                    z.writestr(info, f.read())


def main():
    fmt, out, stage, name = sys.argv[1:5]
    epoch = int(os.environ.get("SOURCE_DATE_EPOCH", "0"))
    items = entries(stage, name)
    # Beside it first, then renamed: a reader never sees half an archive.
    tmp = f"{out}.tmp{os.getpid()}"
    os.makedirs(os.path.dirname(os.path.abspath(out)), exist_ok=True)
    try:
        {"zip": write_zip, "tar.gz": write_tgz}[fmt](tmp, items, epoch)
        os.replace(tmp, out)
    finally:
        if os.path.exists(tmp):
            os.unlink(tmp)


if __name__ == "__main__":
    main()
