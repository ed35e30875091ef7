#!/usr/bin/env bash
# Checks docs/options.md against the option definition tables (vkc_optdef)
# of the library's sources: every row of every table must be listed in the
# section whose heading names the table, with its type and secret flag and a
# default and meaning; a section or row the sources no longer have fails too.
# Usage: options_doc.sh SOURCE_DIR [BUILD_DIR LIBRARY]
set -u

if [ $# -lt 1 ]; then
    echo "usage: $0 SOURCE_DIR [BUILD_DIR LIBRARY]" >&2
    exit 2
fi

exec python3 - "$1" <<'PYTHON'
import os
import re
import sys

root = sys.argv[1]
doc_path = os.path.join(root, "docs", "options.md")
errors = []


def fail(msg):
    errors.append(msg)


def literal_end(text, i):
    """Index after the string or character literal that starts at i."""
    j = i + 1
    while j < len(text) and text[j] != text[i]:
        j += 2 if text[j] == "\\" else 1
    return j + 1


def strip_comments(text):
    """Blanks comments, keeping string and character literals and newlines."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if c in "\"'":
            j = literal_end(text, i)
            out.append(text[i:j])
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        else:
            out.append(c)
            i += 1
    return "".join(out)


def split_top(text, sep):
    """Splits at sep outside braces, parentheses and literals."""
    parts, depth, cur, i = [], 0, [], 0
    while i < len(text):
        c = text[i]
        if c in "\"'":
            j = literal_end(text, i)
            cur.append(text[i:j])
            i = j
            continue
        if c in "{(":
            depth += 1
        elif c in "})":
            depth -= 1
        if c == sep and depth == 0:
            parts.append("".join(cur))
            cur = []
        else:
            cur.append(c)
        i += 1
    parts.append("".join(cur))
    return parts


def matching_brace(text, start):
    """Index of the brace closing the one at start, or -1."""
    depth, i = 0, start
    while i < len(text):
        c = text[i]
        if c in "\"'":
            i = literal_end(text, i)
            continue
        if c == "{":
            depth += 1
        elif c == "}":
            depth -= 1
            if depth == 0:
                return i
        i += 1
    return -1


def type_word(token):
    """VKC_OT_BOOLEAN -> boolean, VKC_OT_DOCUMENTHANDLE -> document handle."""
    word = token[len("VKC_OT_"):].lower()
    if word.endswith("handle"):
        word = word[:-len("handle")] + " handle"
    return word


# ---- the tables of the sources --------------------------------------------

# A definition as the sources write it, and anything that looks like one: a
# table the first cannot read is reported rather than skipped.
DEF = re.compile(r"\bvkc_optdef(?:_s)?\s+(?:const\s+)?(\w+)\s*\[[^\]]*\]\s*=\s*")
MENTION = re.compile(r"\bvkc_optdef(?:_s)?\b[^;{}()=]*\[[^\]]*\]\s*=")
tables = {}  # name -> (file, [(option, type word, secret)])


def parse_table(path, name, body):
    rows = []
    for item in split_top(body, ","):
        item = item.strip()
        if not item:
            continue
        if not (item.startswith("{") and item.endswith("}")):
            fail("%s: table %s: cannot read row '%s'" % (path, name, item[:60]))
            return None
        fields = [f.strip() for f in split_top(item[1:-1], ",")]
        if fields[0] in ("NULL", "nullptr", "0"):
            return rows
        m = re.fullmatch(r'"([^"\\]*)"', fields[0])
        if m is None or len(fields) < 3:
            fail("%s: table %s: cannot read row '%s'" % (path, name, item[:60]))
            return None
        if not re.fullmatch(r"VKC_OT_[A-Z0-9]+", fields[1]):
            fail("%s: table %s: row '%s' has type '%s'" % (path, name, m.group(1), fields[1]))
            return None
        secret = re.search(r"\bVKC_OPT_SECRET\b", fields[2]) is not None
        rows.append((m.group(1), type_word(fields[1]), secret))
    fail("%s: table %s has no terminating row" % (path, name))
    return None


skip_dirs = {".git", "tests", "fuzz", "docs", "examples", "scripts", "cmake"}
for dirpath, dirnames, filenames in os.walk(root):
    # build trees are recognised by their cache, wherever they are
    dirnames[:] = sorted(d for d in dirnames if d not in skip_dirs and
                         not os.path.exists(os.path.join(dirpath, d, "CMakeCache.txt")))
    for fn in sorted(filenames):
        if not fn.endswith((".c", ".cpp", ".h")):
            continue
        path = os.path.join(dirpath, fn)
        rel = os.path.relpath(path, root)
        with open(path, encoding="utf-8", errors="replace") as f:
            text = strip_comments(f.read())
        found = 0
        for m in DEF.finditer(text):
            name = m.group(1)
            start = m.end()
            if start >= len(text) or text[start] != "{":
                fail("%s: table %s is not a braced list" % (rel, name))
                continue
            end = matching_brace(text, start)
            if end < 0:
                fail("%s: table %s is not closed" % (rel, name))
                continue
            rows = parse_table(rel, name, text[start + 1:end])
            found += 1
            if rows is None:
                continue
            if name in tables:
                fail("table %s defined in %s and %s" % (name, tables[name][0], rel))
            tables[name] = (rel, rows)
        if len(MENTION.findall(text)) != found:
            fail("%s: a vkc_optdef definition could not be read" % rel)

if not tables:
    fail("no vkc_optdef table found under %s" % root)

# ---- the page --------------------------------------------------------------

try:
    with open(doc_path, encoding="utf-8") as f:
        doc = f.read().split("\n")
except OSError as e:
    print("options_doc: %s" % e, file=sys.stderr)
    sys.exit(1)

sections = {}  # table name -> {option: (type cell, default, secret cell, meaning)}
current = None
for lineno, line in enumerate(doc, 1):
    if line.startswith("#"):
        names = re.findall(r"`(\w+)`", line)
        current = None
        if names:
            current = names[-1]
            if current in sections:
                fail("options.md:%d: second section for %s" % (lineno, current))
            sections[current] = {}
        continue
    if not line.startswith("|") or current is None:
        continue
    cells = [c.strip() for c in line.strip().strip("|").split("|")]
    if cells[0] in ("option", "") or set(cells[0]) <= set("-: "):
        continue
    m = re.fullmatch(r"`([^`]+)`", cells[0])
    if m is None or len(cells) != 5:
        fail("options.md:%d: row is not | `option` | type | default | secret | meaning |" % lineno)
        continue
    if m.group(1) in sections[current]:
        fail("options.md:%d: %s listed twice for %s" % (lineno, m.group(1), current))
    sections[current][m.group(1)] = (lineno, cells[1], cells[2], cells[3], cells[4])

for name, (path, rows) in sorted(tables.items()):
    if name not in sections:
        fail("options.md: no section for table %s (%s)" % (name, path))
        continue
    listed = sections[name]
    for option, typ, secret in rows:
        if option not in listed:
            fail("options.md: %s row '%s' (%s) is missing" % (name, option, path))
            continue
        lineno, tcell, default, scell, meaning = listed[option]
        if not (tcell == typ or tcell.startswith(typ + " ") or tcell.startswith(typ + ",")):
            fail("options.md:%d: %s '%s' has type '%s', the table says %s" %
                 (lineno, name, option, tcell, typ))
        if scell != ("yes" if secret else "no"):
            fail("options.md:%d: %s '%s' secret column '%s', the table says %s" %
                 (lineno, name, option, scell, "yes" if secret else "no"))
        if not default or not meaning:
            fail("options.md:%d: %s '%s' needs a default and a meaning" % (lineno, name, option))
    known = {r[0] for r in rows}
    for option, entry in sorted(listed.items()):
        if option not in known:
            fail("options.md:%d: %s has no row '%s'" % (entry[0], name, option))

for name in sorted(set(sections) - set(tables)):
    if sections[name]:
        fail("options.md: section for %s, which no source defines" % name)

if errors:
    for e in errors:
        print("options_doc: " + e, file=sys.stderr)
    sys.exit(1)
count = sum(len(rows) for _, rows in tables.values())
print("options_doc: %d tables, %d rows, all listed" % (len(tables), count))
PYTHON
