#!/usr/bin/env python3
"""Reads the macOS bundle's Info.plist that the build wrote, with Python's property-list reader,
and checks what the system learns from it: who the program is, which file it starts, its icon,
the oldest macOS it runs on and the tembraptc: links it opens.

usage: info_plist_test.py INFO_PLIST EXECUTABLE_NAME ICONS_DIR
"""
import plistlib
import sys
import unittest
from pathlib import Path

PLIST, EXECUTABLE, ICONS = sys.argv[1], sys.argv[2], Path(sys.argv[3])


class InfoPlist(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(PLIST, "rb") as f:
            cls.plist = plistlib.load(f, fmt=plistlib.FMT_XML)

    def test_identity_and_version(self):
        expected = {
            "CFBundleIdentifier": "biz.marlowix.tembra",
            "CFBundleName": "Tembra Printer Client",
            "CFBundleDisplayName": "Tembra Printer Client",
            "CFBundleShortVersionString": "0.2.0",
            "CFBundleVersion": "0.2.0",
            "CFBundlePackageType": "APPL",
            "LSMinimumSystemVersion": "10.13",
        }
        for key, value in expected.items():
            with self.subTest(key=key):
                self.assertEqual(self.plist.get(key), value)

    def test_executable_and_icon(self):
        self.assertEqual(self.plist["CFBundleExecutable"], EXECUTABLE)
        self.assertEqual(self.plist["CFBundleIconFile"], "icon.icns")
        # The icon the bundle names is the one kept with the configuration, an icns file.
        with open(ICONS / self.plist["CFBundleIconFile"], "rb") as f:
            self.assertEqual(f.read(4), b"icns")

    def test_the_deep_link_scheme_is_declared(self):
        url_types = self.plist["CFBundleURLTypes"]
        self.assertIsInstance(url_types, list)
        schemes = [s for t in url_types for s in t["CFBundleURLSchemes"]]
        self.assertEqual(schemes, ["tembraptc"])
        self.assertEqual(url_types[0]["CFBundleURLName"], "biz.marlowix.tembra")

    def test_every_key_is_known(self):
        known = {
            "CFBundleDevelopmentRegion", "CFBundleExecutable", "CFBundleIconFile",
            "CFBundleIdentifier", "CFBundleInfoDictionaryVersion", "CFBundleName",
            "CFBundleDisplayName", "CFBundlePackageType", "CFBundleShortVersionString",
            "CFBundleVersion", "LSMinimumSystemVersion", "CFBundleURLTypes",
            "NSHighResolutionCapable",
        }
        self.assertEqual(set(self.plist) - known, set())
        self.assertIs(self.plist["NSHighResolutionCapable"], True)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
