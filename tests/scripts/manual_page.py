#!/usr/bin/python3
"""The manual page carries README.md's description of what the program does,
the sections a new user needs (the first connection, where the settings come
from, editors, uninstalling) and its troubleshooting table, word for word, and renders through man
without a warning; gen_manpage writes the Markdown those sections use and
refuses what it would show as raw markup.

The page is the one this build generated (generated/share/man beside the
program); its sections are compared with README.md as man shows them: code
spans and emphasis as their text, white space folded."""

import gzip
import os
import re
import subprocess
import sys
import tempfile

ROOT = os.environ.get("TOVANE_SOURCE_DIR") or os.path.normpath(
    os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
BINARY = os.environ.get("TOVANE_BINARY", "")
PROGRAM = "tovane-ssh-proxy"
# Every README spelling the page writes in ASCII, so that it copies as typed.
ASCII = {"\u2026": "...", "\u2192": "->"}
# README sections the page carries whole, each under its title in capitals.
CARRIED = ["First connection", "Where the settings come from", "Editors and other systems", "Uninstalling"]

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)


def flat(text):
    return " ".join(text.split())


def plain(md):
    """Markdown inline text as man shows it."""
    for k, v in ASCII.items():
        md = md.replace(k, v)
    out, i = [], 0
    while i < len(md):
        run = re.match(r"`+", md[i:])
        if run:  # a code span ends at the next run of as many backticks
            width = len(run.group())
            end = re.compile(r"(?<!`)`{%d}(?!`)" % width).search(md, i + width)
            assert end, f"a code span without its end: {md}"
            code = md[i + width:end.start()]
            if len(code) >= 2 and code[0] == code[-1] == " " and code.strip():
                code = code[1:-1]
            out.append(code)
            i = end.end()
        elif md[i] == "\\" and i + 1 < len(md) and not md[i + 1].isalnum():
            out.append(md[i + 1])
            i += 2
        elif md[i] == "*":
            i += 1
        else:
            out.append(md[i])
            i += 1
    return "".join(out)


def plain_block(block):
    """A code block as man shows it."""
    for k, v in ASCII.items():
        block = block.replace(k, v)
    return block


def section(readme, title):
    """The text under "## title" or "### title", up to the next heading of
    that level or above."""
    m = re.search(r"^(#{2,3}) %s\n" % re.escape(title), readme, re.M)
    assert m, f"README has no section {title}"
    end = re.compile(r"^#{1,%d} " % len(m.group(1)), re.M).search(readme, m.end())
    return readme[m.end():end.start() if end else len(readme)]


def blocks(text):
    """(fenced code blocks, the paragraphs and list items outside them)."""
    code = re.findall(r"^```\w*\n(.*?)^```", text, re.M | re.S)
    rest = re.sub(r"^```\w*\n.*?^```", "", text, flags=re.M | re.S)
    paragraphs = [p for p in re.split(r"\n\s*\n|\n(?=- |\d+\. )", rest) if p.strip()]
    return code, paragraphs


def rendered(page, width):
    env = dict(os.environ, LC_ALL="C.UTF-8", MANWIDTH=str(width))
    p = subprocess.run(["man", "--warnings", "-l", page], env=env, capture_output=True, text=True)
    check(p.returncode == 0, f"man -l at {width} columns: status {p.returncode}: {p.stderr}")
    check(p.stderr == "", f"man warnings at {width} columns: {p.stderr}")
    check(p.stdout.isascii(), "the rendered page is not ASCII (what it shows must copy as typed)")
    return p.stdout


def man_section(text, name):
    """The text of one section of the rendered page, up to the next heading."""
    m = re.search(r"^%s\n(.*?)(?=^[A-Z][A-Z ]+\n|\Z)" % re.escape(name), text, re.M | re.S)
    check(m is not None, f"the page has no section {name}")
    return flat(m.group(1)) if m else ""


# gen_manpage on a README whose troubleshooting section holds the text:
# what it must refuse, and the message that says why.
REFUSED = [
    ("a [link](https://example.com)", "a link or HTML"),
    ("<b>bold</b>", "a link or HTML"),
    ("a `code span", "a code span without its end"),
    ("an ``odd `code`", "a code span without its end"),
    ("an *emphasis", "an emphasis without its end"),
    ("caf\u00e9", "a character the page cannot show as typed"),
    ("```\nno end\n", "a code block without its end"),
    ("| a | b | c |\n|---|---|---|\n| 1 | 2 | 3 |", "a table that is not of two columns"),
    ("| a | b |\n|---|---|\n| 1 | 2 | 3 |", "a row that is not of two cells"),
]
# Every construct the README's sections use, and how man shows it.
WRITTEN = ("""Text with ``a ` inside``, *emphasis*, **strong**, \\* and `a/b/c`\u2026
and a second line \u2192 joined.

1. first step,
   continued
2. second

- a bullet

```
  kept   as is \u2026
```

| You see | What to do |
|---|---|
| `x \\| y` | a pipe in a cell |
""", [
    "Text with a ` inside, emphasis, strong, * and a/b/c... and a second line -> joined.",
    "1. first step, continued", "2. second", "a bullet", "kept as is ...",
    "x | y a pipe in a cell",
])


def generated(readme_text, out_dir):
    """gen_manpage run on a README of the given troubleshooting section."""
    readme = os.path.join(out_dir, "README.md")
    with open(readme, "w", encoding="utf-8") as f:
        f.write("# x\n\n## What it is\n\nIt is.\n\n" + "".join(f"### {t}\n\nText.\n\n" for t in CARRIED)
                + "## Troubleshooting\n\n" + readme_text + "\n## Next\n")
    tool = os.path.join(os.path.dirname(BINARY), "gen_manpage")
    return subprocess.run([tool, readme, "bash=/usr/share/x"], capture_output=True, text=True)


def check_markdown():
    with tempfile.TemporaryDirectory() as tmp:
        for text, why in REFUSED:
            p = generated(text, tmp)
            check(p.returncode == 1 and why in p.stderr and p.stdout == "",
                  f"gen_manpage on {text!r}: status {p.returncode}, {p.stderr.strip()!r}; want {why!r}")
        p = generated(*WRITTEN[:1], tmp)
        check(p.returncode == 0, f"gen_manpage on every construct: {p.stderr}")
        page = os.path.join(tmp, "page.1")
        with open(page, "w") as f:
            f.write(p.stdout)
        shown = man_section(re.sub(r"/\n\s*", "/", rendered(page, 80)), "TROUBLESHOOTING")
        for want in WRITTEN[1]:
            check(want in shown, f"the page shows {shown!r}, without {want!r}")
        with open(os.path.join(tmp, "README.md"), "w") as f:
            f.write("# x\n\n## What it is\n\nIt is.\n\n" + "".join(f"### {t}\n\nText.\n\n" for t in CARRIED))
        p = subprocess.run([os.path.join(os.path.dirname(BINARY), "gen_manpage"),
                            os.path.join(tmp, "README.md")], capture_output=True, text=True)
        check(p.returncode == 1 and 'no section "## Troubleshooting"' in p.stderr,
              f"gen_manpage without the section: {p.returncode} {p.stderr!r}")


def main():
    assert BINARY, "TOVANE_BINARY names the built program"
    check_markdown()
    page = os.path.join(os.path.dirname(BINARY), "generated", "share", "man", PROGRAM + ".1.gz")
    with gzip.open(page, "rt", encoding="ascii") as f:  # the page is ASCII: it fails here if not
        f.read()
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
        readme = f.read()

    # Long URLs may break after a slash: joined again, they read as written.
    text = re.sub(r"/\n\s*", "/", rendered(page, 80))

    description = man_section(text, "DESCRIPTION")
    what = section(readme, "What it is")
    steps = re.findall(r"^\d\. (.*(?:\n   .*)*)", what, re.M)
    check(len(steps) == 5, f"README's What it is has {len(steps)} numbered steps, not 5")
    for step in steps:
        check(flat(plain(step)) in description, f"DESCRIPTION lacks the step: {flat(step)}")
    for paragraph in re.split(r"\n\s*\n", what):
        if paragraph.strip() and not re.match(r"\d\. ", paragraph.strip()):
            check(flat(plain(paragraph)) in description, f"DESCRIPTION lacks: {flat(paragraph)}")

    for title in CARRIED:
        shown = man_section(text, title.upper())
        code, paragraphs = blocks(section(readme, title))
        check(paragraphs, f"README's {title} has no paragraph")
        for block in code:
            check(flat(plain_block(block)) in shown, f"{title.upper()} lacks the block: {block}")
        for paragraph in paragraphs:
            check(flat(plain(re.sub(r"^- ", "", paragraph.strip()))) in shown,
                  f"{title.upper()} lacks: {flat(paragraph)}")

    troubleshooting = man_section(text, "TROUBLESHOOTING")
    rows = re.findall(r"^\| (.*?) \| (.*?) \|$", section(readme, "Troubleshooting"), re.M)
    rows = [r for r in rows if not set(r[0]) <= set("-|") and r[0] != "You see"]
    check(len(rows) >= 15, f"README's troubleshooting table has only {len(rows)} rows")
    at = 0
    for seen, todo in rows:
        line = flat(plain(seen) + " " + plain(todo))
        found = troubleshooting.find(line, at)
        check(found >= 0, f"TROUBLESHOOTING lacks, in the README's order: {line}")
        at = max(at, found)
    for block in blocks(section(readme, "Troubleshooting"))[0]:
        check(flat(plain_block(block)) in troubleshooting, f"TROUBLESHOOTING lacks the block: {block}")

    for f in failures:
        print("FAIL:", f)
    if failures:
        return 1
    print(f"ok: the page carries README's {len(steps)} steps, {', '.join(CARRIED)} "
          f"and {len(rows)} troubleshooting rows")
    return 0


if __name__ == "__main__":
    sys.exit(main())
