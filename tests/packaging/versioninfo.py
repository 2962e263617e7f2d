#!/usr/bin/python3
"""Reads the VERSIONINFO resource back from Windows binaries and checks it against the version
that `quendar --version` prints: versioninfo.py FILE... -- COMMAND... (COMMAND runs quendar.exe
--version, under Wine). Exit status 0 when every file agrees, 1 with the differences otherwise."""
import os
import subprocess
import sys
import tempfile

import pefile


def read(path):
    """The fixed and the string part of PATH's version resource: (file version, product version,
    file type, {key: value}), the versions as "A.B.C.D"."""
    pe = pefile.PE(path, fast_load=True)
    pe.parse_data_directories(
        directories=[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_RESOURCE"]])
    if not hasattr(pe, "VS_FIXEDFILEINFO"):
        raise ValueError(f"{path}: no version resource")
    fixed = pe.VS_FIXEDFILEINFO[0]

    def dotted(ms, ls):
        return f"{ms >> 16}.{ms & 0xFFFF}.{ls >> 16}.{ls & 0xFFFF}"

    strings = {}
    for info in pe.FileInfo[0]:
        if info.Key == b"StringFileInfo":
            for table in info.StringTable:
                strings.update({k.decode(): v.decode() for k, v in table.entries.items()})
    return (dotted(fixed.FileVersionMS, fixed.FileVersionLS),
            dotted(fixed.ProductVersionMS, fixed.ProductVersionLS), fixed.FileType, strings)


def problems(path, version):
    """What is wrong with PATH's resource for the program version VERSION ("1.2.3"), as lines."""
    try:
        file_version, product_version, file_type, strings = read(path)
    except (ValueError, pefile.PEFormatError) as error:
        return [str(error)]
    name = os.path.basename(path)
    found = []
    four = version + ".0"
    expected = {
        "FileVersion": version,
        "ProductVersion": version,
        "ProductName": "quendar",
        "OriginalFilename": name,
    }
    for key, value in expected.items():
        if strings.get(key) != value:
            found.append(f"{name}: {key} is {strings.get(key)!r}, not {value!r}")
    for key in ("FileDescription", "CompanyName"):
        if not strings.get(key):
            found.append(f"{name}: no {key}")
    if not strings.get("LegalCopyright", "").startswith("Copyright"):
        found.append(f"{name}: LegalCopyright is {strings.get('LegalCopyright')!r}")
    if file_version != four or product_version != four:
        found.append(f"{name}: fixed versions {file_version}, {product_version}, not {four}")
    # VFT_APP 1, VFT_DLL 2
    if file_type != (2 if name.lower().endswith(".dll") else 1):
        found.append(f"{name}: file type {file_type}")
    return found


def run(command, env=None, timeout=120):
    """(exit status, standard output, standard error) of COMMAND. Standard error goes through a
    file: scripts/wine-run copies it once the program has been reaped, which subprocess.run does
    only after the pipes have closed."""
    with tempfile.TemporaryFile() as errors:
        done = subprocess.run(command, stdout=subprocess.PIPE, stderr=errors, text=True,
                              stdin=subprocess.DEVNULL, timeout=timeout, env=env)
        errors.seek(0)
        return done.returncode, done.stdout, errors.read().decode(errors="replace")


def program_version(command):
    code, out, err = run(command)
    words = out.split()
    if code != 0 or len(words) != 2 or words[0] != "quendar":
        raise SystemExit(f"unexpected --version output: {out!r} {err}")
    return words[1]


def main(argv):
    if "--" not in argv:
        raise SystemExit(__doc__)
    cut = argv.index("--")
    files, command = argv[:cut], argv[cut + 1:]
    version = program_version(command)
    found = [line for path in files for line in problems(path, version)]
    for line in found:
        print(line)
    if not found:
        print(f"{len(files)} files carry version {version}")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
