#!/usr/bin/env python3
"""Reads the identity back from the built Windows executable: subsystem, manifest, version
resource and icon, with a small PE resource reader of its own.
Usage: exe_identity_test.py <nimbra-vpn.exe> <nimbra-vpn.ico>"""
import struct
import sys
import unittest
import xml.etree.ElementTree as ET

RT_ICON, RT_GROUP_ICON, RT_VERSION, RT_MANIFEST = 3, 14, 16, 24


class PeImage:
    def __init__(self, data):
        self.data = data
        if data[:2] != b"MZ":
            raise ValueError("not an MZ image")
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        if data[pe:pe + 4] != b"PE\0\0":
            raise ValueError("no PE signature")
        self.machine, sections, _, _, _, opt_size, _ = struct.unpack_from("<HHIIIHH", data, pe + 4)
        opt = pe + 24
        magic = struct.unpack_from("<H", data, opt)[0]
        if magic != 0x20B:
            raise ValueError("not a PE32+ image")
        self.subsystem = struct.unpack_from("<H", data, opt + 68)[0]
        rsrc_rva, rsrc_size = struct.unpack_from("<II", data, opt + 112 + 2 * 8)
        self.sections = []
        table = opt + opt_size
        for i in range(sections):
            _, vsize, rva, raw_size, raw_ptr = struct.unpack_from("<8sIIII", data, table + 40 * i)
            self.sections.append((rva, max(vsize, raw_size), raw_ptr))
        self.rsrc = self.offset(rsrc_rva) if rsrc_size else None

    def offset(self, rva):
        for start, size, raw in self.sections:
            if start <= rva < start + size:
                return raw + rva - start
        raise ValueError("address outside every section: %#x" % rva)

    def _directory(self, at):
        named, ids = struct.unpack_from("<HH", self.data, at + 12)
        for i in range(named + ids):
            name, target = struct.unpack_from("<II", self.data, at + 16 + 8 * i)
            yield name, target

    def resources(self):
        """{(type, id): bytes} for every resource with a numeric type and id."""
        found = {}
        if self.rsrc is None:
            return found
        for rtype, t in self._directory(self.rsrc):
            if not t & 0x80000000:
                continue
            for rid, n in self._directory(self.rsrc + (t & 0x7FFFFFFF)):
                if not n & 0x80000000:
                    continue
                for _, leaf in self._directory(self.rsrc + (n & 0x7FFFFFFF)):
                    rva, size = struct.unpack_from("<II", self.data, self.rsrc + leaf)
                    start = self.offset(rva)
                    found[(rtype, rid)] = self.data[start:start + size]
        return found


def parse_version_block(data, at=0):
    """One VS_VERSIONINFO-style node: (key, value bytes, children, end)."""
    length, value_length, vtype = struct.unpack_from("<HHH", data, at)
    end = at + length
    key_at = at + 6
    key_end = key_at
    while data[key_end:key_end + 2] != b"\0\0":
        key_end += 2
    key = data[key_at:key_end].decode("utf-16-le")
    value_at = (key_end + 2 + 3) & ~3
    value_size = value_length * 2 if vtype == 1 else value_length
    value = data[value_at:value_at + value_size]
    child = (value_at + value_size + 3) & ~3
    children = []
    while child < end:
        node = parse_version_block(data, child)
        children.append(node)
        child = (node[3] + 3) & ~3
    return key, value, children, end


def version_info(data):
    key, fixed, children, _ = parse_version_block(data)
    assert key == "VS_VERSION_INFO", key
    signature, _, fv_ms, fv_ls, pv_ms, pv_ls = struct.unpack_from("<IIIIII", fixed)
    assert signature == 0xFEEF04BD, hex(signature)
    strings = {}
    for ckey, _, tables, _ in children:
        if ckey != "StringFileInfo":
            continue
        for _, _, entries, _ in tables:
            for name, value, _, _ in entries:
                strings[name] = value.decode("utf-16-le").rstrip("\0")

    def four(ms, ls):
        return (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF)
    return four(fv_ms, fv_ls), four(pv_ms, pv_ls), strings


class ExecutableIdentity(unittest.TestCase):
    exe = ico = None

    @classmethod
    def setUpClass(cls):
        with open(cls.exe, "rb") as f:
            cls.image = PeImage(f.read())
        cls.res = cls.image.resources()

    def test_gui_program_for_x64(self):
        self.assertEqual(self.image.machine, 0x8664)
        self.assertEqual(self.image.subsystem, 2, "expected the Windows GUI subsystem")

    def test_manifest(self):
        self.assertIn((RT_MANIFEST, 1), self.res, "no process manifest (RT_MANIFEST 1)")
        root = ET.fromstring(self.res[(RT_MANIFEST, 1)])
        v1, v3 = "{urn:schemas-microsoft-com:asm.v1}", "{urn:schemas-microsoft-com:asm.v3}"
        identity = root.find(v1 + "assemblyIdentity")
        self.assertEqual((identity.get("name"), identity.get("type"), identity.get("version")),
                         ("nimbra-vpn", "win32", "1.0.0.0"))
        self.assertEqual(root.find(v1 + "description").text, "Nimbra VPN")
        level = root.find(f"{v3}trustInfo/{v3}security/{v3}requestedPrivileges/{v3}requestedExecutionLevel")
        self.assertIsNotNone(level, "no requestedExecutionLevel")
        self.assertEqual((level.get("level"), level.get("uiAccess")), ("requireAdministrator", "false"))
        deps = [d.get("name") + " " + d.get("version")
                for d in root.iter(v1 + "assemblyIdentity") if d is not identity]
        self.assertEqual(deps, ["Microsoft.Windows.Common-Controls 6.0.0.0"])
        # Per-monitor DPI awareness from the start, before any code runs (the call stays as a fall-back).
        awareness = root.find(f"{v3}application/{v3}windowsSettings/"
                              "{http://schemas.microsoft.com/SMI/2016/WindowsSettings}dpiAwareness")
        self.assertIsNotNone(awareness, "no dpiAwareness")
        self.assertEqual(awareness.text, "PerMonitorV2")

    def test_version_resource(self):
        self.assertIn((RT_VERSION, 1), self.res, "no version resource")
        file_version, product_version, strings = version_info(self.res[(RT_VERSION, 1)])
        self.assertEqual(file_version, (0, 1, 0, 0))
        self.assertEqual(product_version, (0, 1, 0, 0))
        expected = {"CompanyName": "orvane", "FileDescription": "Nimbra VPN", "ProductName": "Nimbra VPN",
                    "FileVersion": "0.1.0", "ProductVersion": "0.1.0"}
        for name, value in expected.items():
            self.assertEqual(strings.get(name), value, name)

    def test_icon_is_the_application_icon(self):
        groups = [rid for (rtype, rid) in self.res if rtype == RT_GROUP_ICON]
        self.assertEqual(len(groups), 1, "expected one icon group")
        group = self.res[(RT_GROUP_ICON, groups[0])]
        count = struct.unpack_from("<H", group, 4)[0]
        images = sorted(self.res[(RT_ICON, struct.unpack_from("<H", group, 6 + 14 * i + 12)[0])]
                        for i in range(count))
        with open(self.ico, "rb") as f:
            ico = f.read()
        ico_count = struct.unpack_from("<H", ico, 4)[0]
        ico_images = []
        for i in range(ico_count):
            size, offset = struct.unpack_from("<II", ico, 6 + 16 * i + 8)
            ico_images.append(ico[offset:offset + size])
        self.assertEqual(images, sorted(ico_images), "the embedded icon differs from icons/nimbra-vpn.ico")


if __name__ == "__main__":
    ExecutableIdentity.exe, ExecutableIdentity.ico = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0], "-v"])
