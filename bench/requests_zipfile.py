#!/usr/bin/env python3
"""The Python reference: the archive streamed with requests in 8 KiB chunks
into update.zip, then unpacked with zipfile into the working folder.
  requests_zipfile.py URL CA_FILE
"""
import sys
import zipfile

import requests

url, ca = sys.argv[1], sys.argv[2]
with requests.get(url, stream=True, verify=ca, timeout=30) as r:
    r.raise_for_status()
    with open("update.zip", "wb") as f:
        for chunk in r.iter_content(chunk_size=8192):
            f.write(chunk)
with zipfile.ZipFile("update.zip") as z:
    z.extractall(".")
