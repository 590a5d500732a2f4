#!/usr/bin/python3
"""Turns the reference pages of docs/ (a plain subset of Markdown) into the roff manual page
VEQAgent(8), so that the page and the reference never disagree.

The subset: "#" and "##" headings, paragraphs, "-" lists, "```" blocks, pipe tables (set as
tagged paragraphs), `code`, **bold** and *italic*. Each file's "#" heading becomes a section.

Usage: md2man.py --version V --output FILE page.md...
"""

import argparse
import os
import re
import sys

HEADER = """.TH VEQAGENT 8 "" "VEQAgent {version}" "System Administration"
.SH NAME
VEQAgent \\- endpoint agent of the YELK systems-management appliance
.SH SYNOPSIS
.B VEQAgent
[\\fB\\-c\\fR \\fIfile\\fR] [\\fB\\-h\\fR \\fIhost\\fR] [\\fB\\-p\\fR \\fIport\\fR] [\\fB\\-d\\fR]
[\\fB\\-\\fIkey\\fR \\fIvalue\\fR ...] [\\fB\\-write\\fR | \\fB\\-\\-daemon\\fR | \\fB\\-yrash\\fR]
"""

FOOTER = """.SH SEE ALSO
.BR systemctl (1),
.BR journalctl (1),
.BR pam_exec (8)
"""


def escape(text):
    """Roff-escapes plain text: backslashes, and a leading dot or quote that roff would take
    for a request."""
    text = text.replace("\\", "\\e")
    if text.startswith((".", "'")):
        text = "\\&" + text
    return text


def inline(text):
    """Markdown inline marks to roff font changes."""
    parts = re.split(r"(`[^`]*`)", text)
    out = []
    for part in parts:
        if part.startswith("`") and part.endswith("`") and len(part) >= 2:
            # Long names may break after "-", "_" and "." (\\: is an invisible break point).
            code = re.sub(r"(?<=[\w.])([-_.])(?=\w)", r"\1\\:", escape(part[1:-1]))
            out.append("\\fB" + code.replace("-", "\\-") + "\\fR")
            continue
        part = escape(part)
        part = re.sub(r"\*\*([^*]+)\*\*", r"\\fB\1\\fR", part)
        part = re.sub(r"(?<![\w*])\*([^*]+)\*(?![\w*])", r"\\fI\1\\fR", part)
        part = re.sub(r"\[([^\]]+)\]\([^)]+\)", r"\1", part)
        out.append(part)
    line = "".join(out)
    return "\\&" + line if line.startswith((".", "'")) else line


def table(rows):
    """A pipe table as tagged paragraphs, the usual form of a manual page: the first cell of a
    row is the tag; the middle cells follow after their column names, then the last cell."""
    cells = [[c.strip() for c in row.strip().strip("|").split("|")] for row in rows]
    header, body = cells[0], cells[2:]
    lines = []
    for row in body:
        row = (row + [""] * len(header))[:len(header)]
        lines += [".TP", inline(row[0])]
        rest = list(zip(header[1:], row[1:]))
        # The last column is the description and goes without its name.
        parts = [name + ": " + value + ("" if value.endswith(".") else ".")
                 for name, value in rest[:-1] if value] + [rest[-1][1]]
        lines.append(inline(" ".join(p for p in parts if p)))
    return "\n".join(lines)


def convert(markdown):
    out = []
    lines = markdown.splitlines()
    i = 0
    while i < len(lines):
        line = lines[i]
        if line.startswith("```"):
            block = []
            i += 1
            while i < len(lines) and not lines[i].startswith("```"):
                block.append(escape(lines[i]))
                i += 1
            out += [".PP", ".RS 4", ".nf"] + block + [".fi", ".RE"]
        elif line.startswith("# "):
            out.append('.SH "' + line[2:].strip().upper().replace('"', "") + '"')
        elif line.startswith("## ") or line.startswith("### "):
            out.append('.SS "' + line.lstrip("#").strip().replace('"', "") + '"')
        elif line.startswith("|"):
            rows = []
            while i < len(lines) and lines[i].startswith("|"):
                rows.append(lines[i])
                i += 1
            out.append(table(rows))
            continue
        elif re.match(r"^\s*(-|\d+\.) ", line):
            item = re.sub(r"^\s*(-|\d+\.) ", "", line)
            i += 1
            while i < len(lines) and lines[i].startswith("  ") and lines[i].strip():
                item += " " + lines[i].strip()
                i += 1
            out += [".IP \\(bu 2", inline(item)]
            continue
        elif line.strip():
            para = [line.strip()]
            i += 1
            while i < len(lines) and lines[i].strip() and not re.match(
                    r"^(#|\||```|\s*- |\s*\d+\. )", lines[i]):
                para.append(lines[i].strip())
                i += 1
            out += [".PP", inline(" ".join(para))]
            continue
        i += 1
    return "\n".join(out) + "\n"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--version", required=True)
    parser.add_argument("--output", required=True)
    parser.add_argument("pages", nargs="+")
    args = parser.parse_args()
    text = HEADER.format(version=args.version)
    for page in args.pages:
        with open(page, encoding="utf-8") as f:
            text += convert(f.read())
    text += FOOTER
    os.makedirs(os.path.dirname(os.path.abspath(args.output)), exist_ok=True)
    with open(args.output, "w", encoding="utf-8") as f:
        f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
