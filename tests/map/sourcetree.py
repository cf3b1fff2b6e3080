"""What check_map.py and check_guards.py share: the tree's own C++ and CMake files, read
without comments and literals, and a few bracket-matching helpers. Standard library only: the
checks run from the source tree, before and without any build."""

import os
import re

# The folders that hold our code; build trees, the docs and the fuzz corpora are not read.
CODE_FOLDERS = ("exceptions", "commands", "link", "runner", "sim", "app", "bench", "fuzz", "tests")
CPP_SUFFIXES = (".h", ".cpp")


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def files_under(root, folder, suffixes=CPP_SUFFIXES):
    """Paths relative to root, sorted, of the files under folder that end in one of suffixes."""
    found = []
    for parent, dirs, names in os.walk(os.path.join(root, folder)):
        dirs[:] = sorted(d for d in dirs if d != "corpus" and not d.startswith("."))
        for name in names:
            if name.endswith(suffixes):
                found.append(os.path.relpath(os.path.join(parent, name), root))
    return sorted(found)


def strip_cpp(text, keep_literals=False):
    """text with comments and the contents of string and character literals replaced by
    spaces (line breaks kept), so that offsets and line numbers stay those of the file;
    with keep_literals, only the comments."""
    out = list(text)
    i, n = 0, len(text)

    def blank(a, b):
        for k in range(a, b):
            if out[k] != "\n":
                out[k] = " "

    while i < n:
        c = text[i]
        if text.startswith("//", i):
            end = text.find("\n", i)
            end = n if end < 0 else end
            blank(i, end)
            i = end
        elif text.startswith("/*", i):
            end = text.find("*/", i + 2)
            end = n if end < 0 else end + 2
            blank(i, end)
            i = end
        elif c == '"' and re.search(r"(?:\b|^)(?:u8|u|U|L)?R$", text[max(0, i - 3):i]):
            m = re.match(r'"([^()\\ ]{0,16})\(', text[i:])
            if not m:
                i += 1
                continue
            close = ")" + m.group(1) + '"'
            end = text.find(close, i + m.end())
            end = n if end < 0 else end + len(close)
            if not keep_literals:
                blank(i + 1, end - 1)
            i = end
        elif c in "\"'":
            # A digit separator (1'000) is no literal.
            if c == "'" and i > 0 and text[i - 1].isalnum() and i + 1 < n and text[i + 1].isalnum() \
                    and re.search(r"\b\d[\w']*$", text[max(0, i - 40):i]):
                i += 1
                continue
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            if not keep_literals:
                blank(i + 1, min(j, n))
            i = j + 1
        else:
            i += 1
    return "".join(out)


def strip_cmake(text):
    """text with # comments blanked (bracket comments are not used in the tree)."""
    out = []
    for line in text.split("\n"):
        in_string = False
        cut = len(line)
        for k, c in enumerate(line):
            if c == '"' and (k == 0 or line[k - 1] != "\\"):
                in_string = not in_string
            elif c == "#" and not in_string:
                cut = k
                break
        out.append(line[:cut] + " " * (len(line) - cut))
    return "\n".join(out)


def line_of(text, offset):
    return text.count("\n", 0, offset) + 1


def match_close(text, open_at):
    """The offset just past the bracket that closes the one at open_at."""
    pairs = {"(": ")", "[": "]", "{": "}"}
    stack = [pairs[text[open_at]]]
    i = open_at + 1
    while i < len(text) and stack:
        c = text[i]
        if c in pairs:
            stack.append(pairs[c])
        elif c in ")]}":
            if c == stack[-1]:
                stack.pop()
        i += 1
    return i


def split_arguments(text, open_at):
    """The top-level arguments of the call whose parenthesis opens at open_at, as
    (offset, text) pairs."""
    close = match_close(text, open_at) - 1
    args, start, depth, i = [], open_at + 1, 0, open_at + 1
    while i < close:
        c = text[i]
        if c in "([{":
            i = match_close(text, i)
            continue
        if c == "," and depth == 0:
            args.append((start, text[start:i]))
            start = i + 1
        i += 1
    if text[start:close].strip():
        args.append((start, text[start:close]))
    return args


CLASS_HEAD = re.compile(r"(?<![\w:])(?<!enum )(?<!enum  )(class|struct)\s+(\w+)\s*(?:final\s*)?(:[^;{}()]*)?\{")


def classes_in(stripped):
    """{name: [(body_open, body_end, [base names])]} of the classes and structs defined in a
    file (bodies as offsets into the stripped text)."""
    found = {}
    for m in CLASS_HEAD.finditer(stripped):
        if re.search(r"\benum\s+$", stripped[max(0, m.start() - 10):m.start()]):
            continue
        bases = []
        if m.group(3):
            for base in re.sub(r"<[^<>]*>", "", m.group(3)[1:]).split(","):
                words = [w for w in re.findall(r"[\w:]+", base) if w not in ("public", "protected", "private", "virtual")]
                if words:
                    bases.append(words[-1].split("::")[-1])
        open_at = m.end() - 1
        found.setdefault(m.group(2), []).append((open_at, match_close(stripped, open_at), bases))
    return found
