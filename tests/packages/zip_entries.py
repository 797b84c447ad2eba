"""Reads a ZIP archive with Python's own zipfile and prints what it holds as
JSON, so the C++ tests check the archive through a reader that is not libzip."""
import base64
import json
import sys
import zipfile

with zipfile.ZipFile(sys.argv[1]) as archive:
    bad = archive.testzip()
    entries = [{
        "name": info.filename,
        "compress_type": info.compress_type,
        "create_system": info.create_system,
        "mode": info.external_attr >> 16,
        "date_time": list(info.date_time),
        "data": base64.b64encode(archive.read(info)).decode("ascii"),
    } for info in archive.infolist()]
print(json.dumps({"bad": bad, "entries": entries}))
