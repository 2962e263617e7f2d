#!/usr/bin/python3
"""Checks a manual page against the program it describes: manpages.py PAGE -- PROGRAM...
Every usage line, command, option, script command and function that PROGRAM --help (and, for a
program with commands, PROGRAM COMMAND --help) shows must appear in the rendered page, every
--option the page names must be one the program knows, and groff must render the page without a
warning. Exit status 0 when they agree, 1 with what differs."""
import re
import subprocess
import sys

SECTION = re.compile(r"^(options|commands|script commands.*):$")
FUNCTION = re.compile(r"@\w+\([^)]*\)")
OPTION = re.compile(r"(?<![\w-])--[a-z][a-z-]*")


def squeeze(text):
    return " ".join(text.split())


def render(page):
    """The page as plain text, on lines long enough that groff breaks no term; groff's
    warnings as a list."""
    run = subprocess.run(["groff", "-man", "-ww", "-Tascii", "-rLL=400n", "-P-cbou", page],
                         capture_output=True, text=True, check=True)
    return run.stdout, run.stderr.splitlines()


def help_text(program, *args):
    return subprocess.run([*program, *args, "--help"], capture_output=True, text=True,
                          check=True, timeout=60).stdout


def entries(text):
    """What a --help text offers: its usage line, the terms of its sections (commands,
    options, script commands) and the functions it names."""
    found = []
    section = None
    for line in text.splitlines():
        if line.startswith("usage: "):
            found.append(line[len("usage: "):])
        if SECTION.match(line):
            section = line
            continue
        if not line.startswith("  ") or section is None:
            section = None if not line.startswith(" ") else section
            continue
        term = re.split(r"\s{2,}", line.strip())[0]
        if line.startswith("   ") or not term or section == "commands:":
            continue  # a continued description; a command, whose own usage line is checked
        found.extend(term.split(", "))
    found.extend(FUNCTION.findall(text))
    return found


def command_names(text):
    names, section = [], None
    for line in text.splitlines():
        if SECTION.match(line):
            section = line
        elif section == "commands:" and line.startswith("  ") and not line.startswith("   "):
            names.append(line.split()[0])
    return names


def main(argv):
    if "--" not in argv or argv.index("--") != 1:
        raise SystemExit(__doc__)
    page, program = argv[0], argv[2:]
    text, warnings = render(page)
    helps = [help_text(program)]
    helps += [help_text(program, name) for name in command_names(helps[0])]

    problems = [f"groff: {w}" for w in warnings]
    flat = squeeze(text)
    wanted = [entry for h in helps for entry in entries(h)]
    problems += [f"not in the page: {entry}" for entry in dict.fromkeys(wanted)
                 if squeeze(entry) not in flat]
    known = {option for h in helps for option in OPTION.findall(h)}
    problems += [f"the page names an option the program lacks: {option}"
                 for option in sorted(set(OPTION.findall(text)) - known)]
    for line in problems:
        print(line)
    if not problems:
        print(f"{page}: all {len(set(wanted))} entries of {len(helps)} help texts are in it")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
