#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets (fuzz/corpus/<target>/) from
the cases the unit tests use. The files are kept in the repository; run this
again only to change the seeds. Inputs found by fuzzing that once crashed a
target are kept beside them under names starting with "crash-"."""
import os
import struct
import zlib

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")


def put(target, name, data):
    if isinstance(data, str):
        data = data.encode("latin-1")
    d = os.path.join(ROOT, target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


# ---------------------------------------------------------------- key_value --
# flags, key NUL value NUL file
def kv(flags, key, value, text):
    return bytes([flags]) + key.encode("latin-1") + b"\0" + value.encode("latin-1") + b"\0" + text.encode("latin-1")

KV = [
    ("read_plain", 0xF0, "key", "v", "key=value\n"),
    ("read_empty_value", 0xF0, "key", "v", "key=\n"),
    ("read_no_equals", 0xF0, "key", "v", "key\n"),
    ("read_empty_quotes", 0xF0, "key", "v", "key=\"\"\n"),
    ("read_spaces_quotes", 0xF0, "key", "v", "  key  =  \" a b \"  \n"),
    ("read_value_with_equals", 0xF0, "key", "v", "key=a=b==\n"),
    ("read_comments", 0xF0, "key", "v", "#key=x\n;key=y\nkey=z\n"),
    ("read_comment_key", 0xF0, "#key", "v", " #key=x\n"),
    ("read_last_match", 0xF1, "key", "v", "key=first\nkey=second\n"),
    ("read_open_last_line", 0x10, "key", "v", "key=last-line"),
    ("read_crlf", 0xF0, "key", "v", "a=1\r\nkey=crlf\r\n"),
    ("read_case", 0xF0, "key", "v", "KEY=v\nkeys=v\n"),
    ("read_leading_equals", 0xF0, "key", "v", "==key=v\n"),
    ("read_nul_in_value", 0xF0, "key", "v", "key=ab\0cd\nz=1\n"),
    ("read_binary", 0xF0, "key", "v", "\xff\xfe\x01garbage\0\0\x80\n\x1b[0m=\nkey=ok\n"),
    ("write_replace", 0x00, "key", "new", "a=1\nkey=old\nb=2\n"),
    ("write_keeps_key_text", 0x00, "key", "new", "  key = old\n"),
    ("write_duplicates", 0x00, "key", "v", "key=1\nx=2\nkey=3\n key =4\n"),
    ("write_append_open_line", 0x00, "key", "v", "a=1"),
    ("write_empty_file", 0x00, "key", "v", ""),
    ("write_percent", 0x00, "key", "100%s %n %d", "key=1\n"),
    ("write_quoted_format", 0x02, "extramsg", "Hi there", "extramsg=\"old\"\n"),
    ("write_quotes_inside", 0x02, "extramsg", "with spaces = and \"quotes\"", "a=1\n"),
    ("write_binary_kept", 0x00, "key", "v", "\xff\x00\x01=\x80\r\n#c\n"),
    ("write_create", 0x04, "key", "v", ""),
    ("write_directory", 0x08, "key", "v", ""),
]
for name, flags, key, value, text in KV:
    put("key_value", name, kv(flags, key, value, text))

# ------------------------------------------------------------------ version --
CONF = "unique=\"ORVA-DS410\"\nsupportraid=\"no\"\n"
GOOD = "majorversion=\"5\"\nminorversion=\"2\"\nbuildphase=\"3\"\nbuildnumber=\"4321\"\n"
SIZES = "extractsize=\"300000\"\npackageextractsize=\"1000\"\nindexdbextractsize=\"10\"\norvahdpackimgextractsize=\"20\"\n"

def update(major, minor, build, unique="ORVA-DS410", extra=""):
    return "unique=\"%s\"\nmajorversion=\"%s\"\nminorversion=\"%s\"\nbuildphase=\"0\"\nbuildnumber=\"%s\"\n%s%s" % (
        unique, major, minor, build, SIZES, extra)

def ver(flags, conf, system, upd):
    return bytes([flags]) + "\0".join([conf, system, upd]).encode("latin-1")

VER = [
    ("gate_passes", 0, CONF, GOOD, update(5, 2, 4400)),
    ("minor_over_99", 0, CONF, "majorversion=4\nminorversion=105\nbuildphase=0\nbuildnumber=10\n", update(5, 0, 11)),
    ("crlf", 0, CONF, "majorversion=5\r\nminorversion=0\r\nbuildphase=1\r\nbuildnumber=77\r\n", update(5, 0, 78)),
    ("signs", 0, CONF, "majorversion=+5\nminorversion=-1\nbuildphase=7rc\nbuildnumber=12ab\n", update(5, 0, 13)),
    ("eight_digits", 0, CONF, "majorversion=5\nminorversion=0\nbuildphase=0\nbuildnumber=99999999\n", update(5, 0, 99999999)),
    ("nine_digits", 0, CONF, GOOD, update(5, 2, 123456789)),
    ("major_one", 0, CONF, "majorversion=1\nminorversion=0\nbuildphase=0\nbuildnumber=5\n", update(5, 0, 6)),
    ("too_old_43", 0, CONF, "majorversion=4\nminorversion=3\nbuildphase=0\nbuildnumber=5\n", update(5, 0, 6)),
    ("too_old_20", 0, CONF, "majorversion=2\nminorversion=0\nbuildphase=0\nbuildnumber=5\n", update(5, 0, 6)),
    ("installer_waives_age", 1, CONF, "majorversion=4\nminorversion=2\nbuildphase=0\nbuildnumber=5\n", update(5, 0, 5)),
    ("equal_build", 0, CONF, GOOD, update(5, 2, 4321)),
    ("equal_build_on_disk", 2, CONF, GOOD, update(5, 2, 4321)),
    ("no_unique", 0, "supportraid=no\n", GOOD, update(5, 2, 4400)),
    ("update_no_unique", 0, CONF, GOOD, "majorversion=5\nminorversion=2\nbuildphase=0\nbuildnumber=9000\n" + SIZES),
    ("update_build_zero", 0, CONF, GOOD, update(5, 2, 0)),
    ("update_unreadable", 4, CONF, GOOD, update(5, 2, 4400)),
    ("update_directory", 8, CONF, GOOD, ""),
    ("system_missing", 16, CONF, "", update(5, 2, 4400)),
    ("unique_128", 0, "unique=" + "u" * 128 + "\n", GOOD, update(5, 2, 4400, "u" * 128)),
    ("unique_129", 0, "unique=" + "u" * 129 + "\n", GOOD, update(5, 2, 4400, "u" * 129)),
    ("sizes_missing", 0, CONF, GOOD, "unique=x\nmajorversion=5\nminorversion=2\nbuildphase=0\nbuildnumber=9000\nextractsize=1\n"),
]
for name, flags, conf, system, upd in VER:
    put("version", name, ver(flags, conf, system, upd))

# ----------------------------------------------------------------- checksum --
HUNDRED = bytes(ord("A") + i % 26 for i in range(100))
DATA = b"hello, boot file system\n"

def crc(b):
    return str(zlib.crc32(b) & 0xFFFFFFFF)

def sample(content, position):
    s = len(content)
    off = position - s
    if off + 3 >= s:
        off = off - 4 if off > 3 else (s - 4 if s > 3 else 0)
    return sum(content[off:off + min(4, s)])

def fline(content, name, offset):
    pos = offset + len(content)
    return [crc(content), str(len(content)), name, str(pos), str(sample(content, pos))]

LINES = [
    fline(b"AB", "two", 0),
    fline(HUNDRED, "hundred", 99),
    fline(HUNDRED, "hundred", 10),
    ["0", "0", "empty", "5", "2767"],
    ["0", "7", "link", "14", "7"],
    ["0", "0", "fifo", "0", "1824"],
    ["0", "0", "null", "0", "1814"],
    fline(DATA, "data", 3),
]

def text(lines):
    return "".join(" ".join(l) + "\n" for l in lines)

def summary(lines):
    def s32(v):
        v &= 0xFFFFFFFF
        return v - (1 << 32) if v >= 1 << 31 else v
    return "#Orvacksum %d %d %d\n" % (s32(sum(int(l[1]) for l in lines)), s32(sum(int(l[3]) for l in lines)),
                                      s32(sum(int(l[4]) for l in lines)))

def ck(flags, body, data=DATA):
    return bytes([flags]) + body.encode("latin-1") + b"\0" + data

CK = [
    ("all_match", 0, text(LINES)),
    ("summary_required_present", 1, text(LINES) + summary(LINES)),
    ("summary_required_absent", 1, text(LINES)),
    ("summary_wrong", 0, text(LINES) + "#Orvacksum 1 2 3\n"),
    ("summary_blanks", 0, text(LINES) + "# \t" + summary(LINES)[1:]),
    ("summary_first", 0, "#Orvacksum 0 0 0\n" + text(LINES)),
    ("after_summary_unread", 1, text(LINES) + summary(LINES) + "\ngarbage\n1 2 missing 3 4\n"),
    ("wrong_tag", 0, text(LINES) + "#OrvaCksum" + summary(LINES)[10:]),
    ("blank_line", 0, text(LINES[:2]) + "\n" + text(LINES[2:])),
    ("long_checksum_field", 0, "1234567890123456 2 two 2 131\n"),
    ("position_short", 0, "%s 2 two 1 131\n" % crc(b"AB")),
    ("missing_file", 0, "1 1 nothing-here 1 1\n"),
    ("random_offset", 0, "%s 100 hundred -1 0\n" % crc(HUNDRED)),
    ("tab_separated", 0, "\t".join(LINES[0]) + "\n"),
    ("no_newline_at_end", 0, text(LINES)[:-1]),
    ("long_name", 0, "1 1 " + "n" * 300 + " 1 1\n"),
    ("wrapping_sums", 1, text(LINES) + "#Orvacksum 2 -294967294 -294967296\n"),
    # Would have the tool read the kernel's memory image forever.
    ("name_leaves_folder", 0, "0 0 ../../proc/kcore 0 0\n"),
]
for name, flags, body in CK:
    put("checksum", name, ck(flags, body))
put("checksum", "data_small", ck(0, " ".join(fline(b"xy", "data", 0)) + "\n", b"xy"))

# ----------------------------------------------------------------- fis_plan --
# flags, erase block, six image sizes, the FIS Directory partition.
BASE = 0xF8000000
E = 0x10000
PARTS = [
    ("RedBoot", BASE, 0x40000, 0x30000),
    ("zImage", BASE + 0x40000, 0x200000, 0x180000),
    ("rd.gz", BASE + 0x240000, 0x600000, 0x500000),
    ("vendor", BASE + 0x840000, 0x10000, 0x100),
    ("RedBoot Config", BASE + 0xFE0000, 0x10000, 0x1000),
    ("FIS Directory", BASE + 0xFF0000, 0x10000, 0x2000),
]
NO = 0xFFFFFFFF

def entry(name, base, size, datalen, big):
    fmt = ">IIIII" if big else "<IIIII"
    rec = name.encode("latin-1")[:16].ljust(16, b"\0") + struct.pack(fmt, base, 0, size, 0, datalen)
    return rec.ljust(256, b"\0")

def fis(parts, big=False, end=True):
    out = b"".join(entry(*p, big) for p in parts)
    return out + (b"\xff" * 256 if end else b"")

def plan(flags, erase, sizes, directory):
    return bytes([flags]) + struct.pack("<I", erase) + struct.pack("<6I", *sizes) + directory

FITS = [NO, 0x180000, 0x500000, 0x100, NO, NO]
FP = [
    ("fits", 0, E, FITS, fis(PARTS)),
    ("fits_other_byte_order", 1, E, FITS, fis(PARTS, big=True)),
    ("lend_to_rd", 0, E, [NO, 0x180000, 0x620000, NO, NO, NO], fis(PARTS)),
    ("lend_two_lenders", 0, E, [0x20000, 0x180000, 0x620000, NO, NO, NO], fis(PARTS)),
    ("no_room", 0, E, [0x40000, 0x200000, 0x620000, NO, NO, NO], fis(PARTS)),
    ("exact_blocks", 0, E, [NO, 0x200000, 0x600000, NO, NO, NO], fis(PARTS)),
    ("one_byte_more", 0, E, [NO, 0x200001, 0x600000, NO, NO, NO], fis(PARTS)),
    ("too_big_total", 0, E, [NO, 0x800000, 0x800000, NO, NO, NO], fis(PARTS)),
    ("no_redboot_entry", 0, E, FITS, fis(PARTS[1:])),
    ("no_fis_entry", 0, E, FITS, fis(PARTS[:5])),
    ("lower_case_names", 0, E, FITS, fis([(n.lower(), b, s, d) for n, b, s, d in PARTS])),
    ("boot_template", 2, E, [0x180000, 0x500000, 0x100, NO, NO, NO], fis(PARTS)),
    ("redboot_image", 4, E, [0x30000, NO, NO, NO, NO, NO], fis(PARTS)),
    ("short_copy_buffer", 8, E, FITS, fis(PARTS)),
    ("sizes_in_256", 16, E, [NO, 0x1800, 0x5000, NO, NO, NO], fis(PARTS)),
    ("erase_zero", 0, 0, FITS, fis(PARTS)),
    ("no_terminator", 0, E, FITS, fis(PARTS, end=False)),
    ("empty_directory", 0, E, FITS, fis([])),
    ("overlap", 0, E, FITS, fis(PARTS[:2] + [("rd.gz", BASE + 0x200000, 0x600000, 0x500000)] + PARTS[3:])),
]
for name, flags, erase, sizes, directory in FP:
    put("fis_plan", name, plan(flags, erase, sizes, directory))

# ----------------------------------------------------------------- proc_mtd --
HDR = "dev:    size   erasesize  name\n"
L40 = "0123456789012345678901234567890123456789"
MT = [
    ("another_device", 31, HDR + "mtd0: 00040000 00010000 \"boot0\"\nmtd1: 00010000 00010000 \"u-boot-env\"\n"
     "mtd3: 00080000 00010000 \"u-boot\"\nmtd4: 00080000 00010000 \"u-boot\"\n"),
    ("device_zero", 31, HDR + "mtd0: 00040000 00010000 \"u-boot\"\n"),
    ("two_digits", 31, HDR + "mtd12: 00040000 00010000 \"u-boot\"\n"),
    ("small_buffer", 8, HDR + "mtd12: 00040000 00010000 \"u-boot\"\n"),
    ("no_quotes", 31, HDR + "mtd2: 00040000 00010000 u-boot\n"),
    ("header_never_matches", 31, "mtd0: 00040000 00010000 \"u-boot\"\n"),
    ("only_longer_names", 31, HDR + "mtd1: 00010000 00010000 \"u-boot-env\"\nmtd2: 00010000 00010000 \"xu-boot\"\n"
     "mtd3: 00010000 00010000 \"u-boo\"\n"),
    ("garbled", 31, HDR + "\nmtd1: zz\nmtd2: 00010000 00010000\nmtd5: 00040000 00010000 \"u-boot\"\n"),
    ("header_only", 31, HDR),
    ("first_32", 128 + 31, L40 + "\n" + HDR + "mtd6: 00040000 00010000 \"" + L40[:32] + "xxxx\"\n"),
    ("not_mtd", 31, HDR + "sda1: 00040000 00010000 \"u-boot\"\n"),
    ("device_with_path", 31, HDR + "mtd1/../sda: 00040000 00010000 \"u-boot\"\n"),
    ("no_number", 31, HDR + "mtd: 00040000 00010000 \"u-boot\"\n"),
    ("huge_number", 31, HDR + "mtd99999999999: 00040000 00010000 \"u-boot\"\n"),
]
for name, b, table in MT:
    put("proc_mtd", name, bytes([b]) + table.encode("latin-1"))

# -------------------------------------------------------------- sfdisk_line --
SF = [
    "/dev/sda1            63    273104    273042  83  Linux\n",
    "/dev/sda1 5000000000 5000273041 273042 83 x",
    "/dev/sda1 63 273104 273042 83\n",
    "/dev/sda1 63 273104 273042 83 ",
    "/dev/sda1 63 273104 273042\n",
    "/dev/sda1 63\n",
    "/dev/sda1 abc 273104 xyz 83 Linux\n",
    "/dev/sda1 63 273104 2730x42 zz Linux\n",
    "/dev/sda1 -1 273104 273042 83 Linux\n",
    "/dev/sda1 63 273104 -273042 83 Linux\n",
    "Disk /dev/sda: 30401 cylinders, 255 heads, 63 sectors/track\n",
    "/dev/sda3 1333332 9999999 8666668 fd Linux raid autodetect\n",
    "/dev/sda1\t63\t273104\t273042\t83\tLinux\n",
    "/dev/sda1 63 273104 99999999999999999999 ffffffffff Linux\n",
]
for i, line in enumerate(SF):
    put("sfdisk_line", "row%02d" % i, line)

# -------------------------------------------------------------- mount_table --
MOUNTS = [
    ("volumes", 0x05, "/dev/md0 / ext4 rw,relatime 0 0\n/dev/vg1000/lv /volume1 ext4 rw,relatime 0 0\n"
     "/dev/sdq1 /volumeUSB1/usbshare1-1 vfat rw 0 0\n/dev/vg1/lv2 /volume2 btrfs ro 0 0\n"),
    ("aufs", 0x00, "none / aufs rw 0 0\nnone /tmp aufs rw 0 0\n"),
    ("stacked", 0x08, "tmpfs /tmp tmpfs rw 0 0\ntmpfs /tmp tmpfs ro 0 0\n/dev/root / ext4 rw 0 0\n"),
    ("read_only_corrupt", 0x03, "/dev/sda1 / ext4 ro 0 0\n/dev/sda1 /tmp ext4 rw,corrupt 0 0\n"),
    ("nfs_gluster", 0x00, "host:/x /volumeX1 nfs rw 0 0\ng:/v /volumeGluster2 fuse.glusterfs rw 0 0\n"),
    ("octal", 0x04, "/dev/sdb1 /volume1/a\\040b ext4 rw 0 0\n/dev/sdb1 /volumeSATA1/satashare1-1 ext4 rw 0 0\n"),
    ("other_kinds", 0x00, "proc /proc proc rw 0 0\nsysfs /sys sysfs rw 0 0\ntmpfs /tmp tmpfs rw 0 0\n"),
    ("short_lines", 0x00, "x\n/dev/x /tmp\n\n# comment\n/dev/y /tmp ext4\n"),
]
for name, flags, table in MOUNTS:
    put("mount_table", name, bytes([flags]) + table.encode("latin-1"))

# -------------------------------------------------------------- volume_path --
for i, p in enumerate(["/volume1/share", "/volume12", "/volume", "/volume/", "/volume1a", "/volumes",
                       "/volumeUSB2/usbshare2-1", "/volumeUSB", "/volumeUSB3abc", "/volumeX3", "/volumeX3b",
                       "/volumeSATA1/satashare1-1", "/volumeGluster7", "/volume99999999999999999999", "/home",
                       "volume1", ""]):
    put("volume_path", "path%02d" % i, p)

# ------------------------------------------------------------------- layout --
LAYOUTS = {
    "raw_flash": """# raw NOR flash of a raw-flash appliance
chip_size=16M erase_size=64K flash_base=0xF8000000 byte_order=big
part name="RedBoot" base=0xF8000000 size=256K content=pattern:1
part name="zImage" base=0xF8040000 size=2M content=fill:0x11 datalen=0x180000
part name="rd.gz" base=0xF8240000 size=6M content=pattern:7
part name="vendor" base=0xF8840000 size=64K content=erased
part name="RedBoot Config" base=0xF8FE0000 size=64K lock=1
part name="FIS Directory" base=0xF8FF0000 size=64K
""",
    "nand": """chip_size=0x800000 erase_size=0x20000 page_size=2K byte_order=little fis=none
part name=u-boot base=0 size=0x100000 mtd=0
part name="boot0" base=0x100000 size=0x200000 mtd=1 content=file:boot.img
part name="ubi" base=0x300000 size=0x500000 mtd=2
""",
    "fis_only_entries": """chip_size=1M erase_size=4K byte_order=native
part name="SixteenCharsName" base=0 size=0x10000 mtd=none mem=0x1000 entry=0x2000
part name="FIS Directory" base=0xF0000 size=0x10000 fis=1
part name=nodev base=0x10000 size=0x1000 fis=0
""",
    "sidecar": """# flash geometry
chip_size=0x01000000 erase_size=0x00010000 page_size=0x0 flash_base=0xF8000000 byte_order=big
fis="FIS Directory"
part name="RedBoot" base=0xF8000000 size=0x00040000 mtd=0 lock=0 fis=1 mem=0x00000000 entry=0x00000000
part name="FIS Directory" base=0xF8FF0000 size=0x00010000 mtd=1 lock=0 fis=1 mem=0x00000000 entry=0x00000000 datalen=0x00000200
""",
    "errors": """chip_size=16M erase_size=64K
part name="a" base=0 size=64K mtd=1
""",
}
for name, t in LAYOUTS.items():
    put("layout", name, t)
