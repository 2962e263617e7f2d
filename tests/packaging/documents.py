#!/usr/bin/python3
"""Checks what the documents say against the programs they describe:
documents.py README README-WINDOWS QUENDAR-PAGE VDSHOST-PAGE -- QUENDAR VDSHOST

- the README's `quendar --help` block is what quendar --help prints;
- every command line of quendar or vdshost in the documents (code, backticks, the manual pages'
  examples) names a command and options the program has, with as many arguments as its usage
  line takes;
- the script commands of the README's table are written the same in the other documents;
- each exit status that a program's --help names is in its manual page's EXIT STATUS, and the
  other way round;
- a document that says a command is not available on Windows says it only of the commands whose
  --help says so;
- the examples that can run, run as shown: the manual page's shell session beside a script that
  holds the map, and the script that waits for a change (README, manual page), once on a new map
  and once on one that exists.
Exit status 0 when they agree, 1 with what differs."""
import os
import shutil
import re
import shlex
import subprocess
import sys
import tempfile
import time

COMMANDS = ["list", "dump", "get", "set", "unset", "load", "who", "watch", "bridge"]


def render(page):
    return subprocess.run(["groff", "-man", "-Tascii", "-rLL=400n", "-P-cbou", page],
                          capture_output=True, text=True, check=True).stdout


def squeeze(text):
    return " ".join(text.split())


class Program:
    """What a program's --help texts say: its usage per command, its options, its exit status."""

    def __init__(self, path, commands):
        self.path = path
        self.help = self.run("--help")
        self.usage = {}  # command ("" for the program itself) -> the words after the name
        self.details = {}
        for command in commands:
            text = self.run(command, "--help")
            self.details[command] = text
            self.usage[command] = text.splitlines()[0].split()[3:]
        if not commands:
            self.usage[""] = self.help.splitlines()[0].split()[2:]
        self.options = set(re.findall(r"(?<![\w-])--[a-z][a-z-]*", self.help))

    def run(self, *args):
        return subprocess.run([self.path, *args], capture_output=True, text=True, check=True,
                              timeout=60).stdout

    def exit_statuses(self):
        paragraph = self.help[self.help.index("exit status:"):]
        return set(re.findall(r"\b\d+\b", paragraph.split("\n\n")[0]))


def usage_problems(program, words, where):
    """The problems of one command line (`words` after the program's name) against its usage."""
    command = words[0] if words and words[0] in program.usage else ""
    if command == "" and "" not in program.usage:
        if words and words[0] in ("--help", "-h", "--version"):
            return []
        return [f"{where}: no command '{words[0] if words else ''}'"]
    usage = program.usage[command]
    rest = words[1:] if command else words
    allowed = set(re.findall(r"--[a-z][a-z-]*", " ".join(usage))) | {"--help", "--"}
    needs_value = set(re.findall(r"(--[a-z][a-z-]*) [A-Z]+", " ".join(usage)))
    arguments, problems, i = [], [], 0
    while i < len(rest):
        word = rest[i]
        if word.startswith("--") and len(word) > 2:
            name = word.split("=")[0]
            if name not in allowed:
                problems.append(f"{where}: {command or 'the program'} has no option {name}")
            if name in needs_value and "=" not in word:
                i += 1
        elif word.startswith("-") and len(word) > 1 and word != "-":
            if word != "-h":
                problems.append(f"{where}: {command or 'the program'} has no option {word}")
        else:
            arguments.append(word)
        i += 1
    # The places of arguments: the usage without its options (`[SCRIPT | -]` is one place).
    text = re.sub(r"\[--[^]]*\]+|--[a-z-]+( [A-Z]+)?", "", " ".join(usage))
    places = text.replace("[SCRIPT | -]", "[SCRIPT]").split()
    required = [w for w in places if not w.startswith("[")]
    if not len(required) <= len(arguments) <= len(places):
        problems.append(f"{where}: {len(arguments)} arguments, and {command or 'it'} takes "
                        f"{' '.join(places) or 'none'}")
    return problems


def command_lines(text, name, fewest=2):
    """The command lines of program `name` in a document's text, line by line: its words after
    the name, up to a pipe, a redirection, a comment or a column of text two blanks away. Fewer
    words than `fewest` (`quendar set` names a command), or a placeholder first (`quendar
    COMMAND --help`), make a mention, not a command line."""
    found = []
    pattern = re.compile(r"(?<![\w-])(?:[\w./-]*/)?" + re.escape(name) + r"(?:\.exe)?(?= |$)")
    for line in text.splitlines():
        for match in pattern.finditer(line):
            rest = line[match.end():]
            if rest.startswith("  "):
                continue  # a name in a column of its own, its description beside it
            tail = re.split(r"[|;<>`]| #|  ", rest.lstrip())[0]
            try:
                words = shlex.split(tail)
            except ValueError:
                continue
            if len(words) < fewest or words[0].isupper():
                continue
            found.append(words)
    return found


def two_prompts(readme, page):
    """The README's session at two prompts (the one without watch) and the manual page's, each as
    its cells in order: (column, text)."""
    blocks = re.findall(r"(?:^    \$ build/native/bin/vdshost +\|.*\n)(?:^    .*\|.*\n)+", readme, re.M)
    readme_cells = []
    if blocks:
        rows = blocks[0].splitlines()[1:]
        bar = rows[0].index("|")
        for row in rows:
            left, right = row[4:bar].strip(), row[bar + 1:].strip()
            readme_cells.append((0, left) if left else (1, right))
    example = page[page.index("Two prompts side by side"):page.index("A script that waits")]
    lines = [line for line in example.split("\n\n", 1)[-1].splitlines() if line.strip()]
    right = max((len(line) - len(line.lstrip()) for line in lines), default=0)
    page_cells = [(1 if len(line) - len(line.lstrip()) == right else 0, line.strip())
                  for line in lines]
    return readme_cells, page_cells


def sentences(text):
    """The sentences of a document's prose: its paragraphs without their indented lines (code,
    tables of commands), split after each full stop."""
    found = []
    for paragraph in re.split(r"\n\s*\n", text):
        prose = " ".join(line for line in paragraph.splitlines() if not line.startswith("  "))
        found += re.split(r"(?<=[.])\s+", squeeze(prose))
    return found


def entries(page):
    """A rendered manual page's entries of commands: each `quendar COMMAND ...` head with its
    text, up to the next head, as (COMMAND, text)."""
    heads = list(re.finditer(r"^ {7}quendar ([a-z]+)\b.*$", page, re.M))
    return [(head.group(1), page[head.start():heads[i + 1].start() if i + 1 < len(heads) else
                                  page.find("\nOPTIONS")]) for i, head in enumerate(heads)]


def code_of(markdown):
    """The README's code: indented blocks, fenced blocks and backticked spans."""
    parts = re.findall(r"`([^`\n]+)`", markdown)
    parts += [line[4:] for line in markdown.splitlines() if line.startswith("    ")]
    return "\n".join(parts)


def script_block(text):
    """The lines of the script that waits for a change: from `QUENDAR CREATE,shop` to CLOSE."""
    lines = [line.strip() for line in text.splitlines()]
    for start, line in enumerate(lines):
        if line == "QUENDAR CREATE,shop" and "QUENDAR CLOSE" in lines[start:start + 10]:
            end = lines.index("QUENDAR CLOSE", start)
            return lines[start:end + 1]
    return None


class Session:
    """A private session directory and the programs' folder first on PATH."""

    def __init__(self, bin_dir):
        self.dir = tempfile.mkdtemp(prefix="quendar-documents-")
        os.chmod(self.dir, 0o700)
        self.env = dict(os.environ, XDG_RUNTIME_DIR=self.dir,
                        PATH=bin_dir + os.pathsep + os.environ["PATH"])

    def start(self, *argv, stdin=subprocess.PIPE):
        return subprocess.Popen(argv, stdin=stdin, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True, env=self.env)

    def shell(self, line):
        return subprocess.run(["sh", "-c", line], capture_output=True, text=True, env=self.env,
                              timeout=30)

    def wait_for_map(self, name):
        for _ in range(500):
            if self.shell(f"quendar dump {name}").returncode == 0:
                return True
            time.sleep(0.02)
        return False


def holder(session, name):
    """A vdshost that holds map `name` until its input is closed."""
    host = session.start("vdshost", "-")
    host.stdin.write(f"QUENDAR CREATE,{name}\n")
    host.stdin.flush()
    session.wait_for_map(name)
    return host


def run_shell_examples(page_text, session):
    """The manual page's `$ ` lines with the output shown below each, beside a script that holds
    the map: the lines that end (not watch, not bridge) must print what the page shows."""
    problems = []
    examples = page_text[page_text.index("EXAMPLES"):page_text.index("SEE ALSO")]
    lines = [line.strip() for line in examples.splitlines() if line.strip()]
    host = holder(session, "shop")
    try:
        for i, line in enumerate(lines):
            if not line.startswith("$ ") or re.search(r"\b(watch|bridge)\b", line):
                continue
            shown = []
            for after in lines[i + 1:]:
                if after.startswith("$ "):
                    break
                shown.append(after)
            done = session.shell(line[2:])
            if done.returncode != 0 or done.stdout.splitlines() != shown:
                problems.append(f"example '{line}' printed {done.stdout.splitlines()} "
                                f"{done.stderr.strip()} (status {done.returncode}); the page "
                                f"shows {shown}")
    finally:
        host.stdin.close()
        host.wait(30)
    return problems


def run_script(script, session, where):
    """The script that waits for another participant's change: on a new map and on one that a
    second script holds, it must wait for the change and print the value that change set. (On a
    map that exists, a script that took the join's event for the change would print its own
    value, yes, at once.)"""
    problems = []
    path = os.path.join(session.dir, "waits.vds")
    with open(path, "w") as file:
        file.write("\n".join(script) + "\n")
    for existing in (False, True):
        other = holder(session, "shop") if existing else None
        try:
            run = session.start("vdshost", path, stdin=subprocess.DEVNULL)
            session.wait_for_map("shop")
            time.sleep(0.3)  # the script is in its wait, if it waits
            session.shell("quendar set shop open no")  # the script set yes itself
            try:
                out, err = run.communicate(timeout=30)
            except subprocess.TimeoutExpired:
                run.kill()
                out, err = run.communicate()
                err += " (still waiting after 30 s)"
            printed = [line for line in out.splitlines() if not line.startswith("event: ")]
            if printed != ["QUENDARCHANGED: open is now no"]:
                problems.append(f"{where}: the script on a {'map that exists' if existing else 'new map'} "
                                f"printed {printed} {err.strip()}")
        finally:
            if other:
                other.stdin.close()
                other.wait(30)
    return problems


def main(argv):
    if "--" not in argv or argv.index("--") != 4 or len(argv) != 7:
        raise SystemExit(__doc__)
    readme_path, windows_path, quendar_page, vdshost_page = argv[:4]
    quendar = Program(argv[5], COMMANDS)
    vdshost = Program(argv[6], [])
    readme = open(readme_path, encoding="utf-8").read()
    windows = open(windows_path, encoding="utf-8").read()
    pages = {"quendar.1": render(quendar_page), "vdshost.1": render(vdshost_page)}
    problems = []

    # The README's help block is the program's --help.
    block = re.search(r"^    usage: quendar COMMAND.*?(?=\n\n(?!    ))", readme, re.S | re.M)
    shown = "\n".join(line[4:] for line in block.group(0).splitlines()) if block else ""
    if shown.strip() != quendar.help.strip():
        problems.append("README: the quendar --help block is not what quendar --help prints")

    # Command lines.
    indented = "\n".join(line for line in windows.splitlines() if line.startswith("  "))
    texts = {"README": code_of(readme), "README-windows.txt": indented}
    for name, text in pages.items():
        texts[name] = text[text.index("EXAMPLES"):] if "EXAMPLES" in text else ""
    checked = 0
    for where, text in texts.items():
        for program, name, fewest in ((quendar, "quendar", 2), (vdshost, "vdshost", 1)):
            for words in command_lines(text, name, fewest):
                checked += 1
                problems += usage_problems(program, words, f"{where}: {name} {' '.join(words)}")

    # The script commands, written alike everywhere.
    forms = re.findall(r"^\| `(QUENDAR [A-Z]+[^`]*)` \|", readme, re.M)
    if len(forms) < 4:
        problems.append("README: no table of the script commands")
    for form in forms:
        for where, text in (("README-windows.txt", windows), ("vdshost.1", pages["vdshost.1"])):
            if squeeze(form) not in squeeze(text):
                problems.append(f"{where}: the script command {form} is not written as in the "
                                "README")

    # The manual page's two prompts are the README's, which a test replays at two terminals.
    readme_cells, page_cells = two_prompts(readme, pages["vdshost.1"])
    if not readme_cells or readme_cells != page_cells:
        problems.append(f"vdshost.1: the two prompts show {page_cells}, the README's "
                        f"{readme_cells}")

    # Exit statuses.
    for program, page in ((quendar, "quendar.1"), (vdshost, "vdshost.1")):
        text = pages[page]
        section = text[text.index("EXIT STATUS"):]
        section = section[:re.search(r"\n[A-Z][A-Z ]+\n", section[12:]).start() + 12]
        named = set(re.findall(r"\b\d+\b", section))
        wanted = program.exit_statuses()
        if named != wanted:
            problems.append(f"{page}: EXIT STATUS names {sorted(named)}, --help {sorted(wanted)}")

    # What Windows lacks.
    lacking = {c for c in COMMANDS if "Not available on Windows" in squeeze(quendar.details[c])}
    said_of = [(where, sentence, {c for c in COMMANDS if re.search(r"\b" + c + r"\b", sentence)})
               for where, text in (("README", readme), ("README-windows.txt", windows))
               for sentence in sentences(text)]
    said_of += [("quendar.1", squeeze(text), {command})
                for command, text in entries(pages["quendar.1"])]
    for where, sentence, said in said_of:
        if (re.search(r"not available", sentence, re.I) and re.search(r"windows", sentence, re.I)
                and said - lacking):
            problems.append(f"{where}: says {sorted(said - lacking)} not available on Windows: "
                            f"{sentence[:200]}")

    # The examples that run.
    session = Session(os.path.dirname(os.path.abspath(quendar.path)))
    problems += run_shell_examples(pages["quendar.1"], session)
    for where, text in (("README", readme), ("vdshost.1", pages["vdshost.1"])):
        script = script_block(text)
        if script is None:
            problems.append(f"{where}: no script that waits for a change")
        else:
            problems += run_script(script, session, where)

    shutil.rmtree(session.dir, ignore_errors=True)
    for line in problems:
        print(line)
    if not problems:
        print(f"the documents agree with the programs: {checked} command lines, "
              f"{len(forms)} script commands, the exit statuses and the examples")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
