"""Packs files into a zip whose bytes depend only on the files' contents and names and on the
given time: entries in the order given, each with that time, the same permissions and no extra
fields, so that two builds of the same commit give the same zip.

Usage: pack_release.py ZIP UNIX_TIME FILE...
"""

import sys
import time
import zipfile
from pathlib import Path

# The earliest time a zip entry can hold.
ZIP_EPOCH = 315532800  # 1980-01-01 00:00:00 UTC


def pack(zip_path, unix_time, files):
    stamp = time.gmtime(max(int(unix_time), ZIP_EPOCH))[:6]
    with zipfile.ZipFile(zip_path, "w") as archive:
        for file in map(Path, files):
            entry = zipfile.ZipInfo(file.name, date_time=stamp)
            entry.compress_type = zipfile.ZIP_DEFLATED
            entry.create_system = 0  # made on MS-DOS: no Unix owner or permissions
            entry.external_attr = 0x20  # the archive attribute, as Windows gives new files
            archive.writestr(entry, file.read_bytes(), compresslevel=9)


if __name__ == "__main__":
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    pack(sys.argv[1], sys.argv[2], sys.argv[3:])
