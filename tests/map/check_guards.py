#!/usr/bin/env python3
"""Checks that every entry from Qt into our code runs inside exceptions::guarded(), reading the
C++ files of app/, link/, runner/, exceptions/ and commands/ (exceptions/Guard.h, which makes
the guard, excepted). It names file:line and the reason of each violation.

Entries, and when each is guarded:

1. Overrides in a class with a Qt base (QWidget, QObject, QIconEngine, QRunnable, ... or a class
   of ours with one): every function declared "override" (or "final"), and the destructor, which
   Qt runs when it deletes an object's children. Guarded when every call in its body sits inside
   the argument of a call to guarded(), apart from a call of the base class's implementation of
   the same function (QWidget::eventFilter(watched, event)), which is Qt's. A body without calls
   ("return false;", "= default") needs nothing. A "call" is a name followed by "(", and
   new, delete and throw; QStringLiteral and the like, and casts, are none.
2. Our code handed to Qt to be called later: the slot or functor of QObject::connect (any
   argument after the signal), and every argument of QMetaObject::invokeMethod,
   QTimer::singleShot, QTimer::callOnTimeout, QThreadPool's start and tryStart,
   QRunnable::create and QtConcurrent's functions. A lambda there is guarded when its body is
   (as in 1); a pointer to a member of ours (&Runner::closeNow) never is: connectGuarded and
   postGuarded are the way. A connection by name (SLOT(...), invokeMethod with a name) is a
   violation too, since it cannot be seen.

Exceptions: the table of entries that skip the guard in docs/ARCHITECTURE.md's section
"Exceptions and the guard", whose first column names each as `Class::function` (a destructor as
`Class::~Class`; namespaces before the class may be written) and whose second says why it
cannot throw. Only overrides and destructors can be
listed. A listed entry that is guarded, or gone, is reported too, so that the list stays exact.

Usage: check_guards.py [SOURCE_ROOT]   (the tree this file is in by default)
"""

import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sourcetree as st  # noqa: E402

DOC = "docs/ARCHITECTURE.md"
FOLDERS = ("app", "link", "runner", "sim", "exceptions", "commands")
GUARD_HEADER = "exceptions/Guard.h"

NOT_CALLS = {
    "if", "for", "while", "switch", "return", "sizeof", "alignof", "decltype", "catch", "noexcept",
    "static_assert", "static_cast", "reinterpret_cast", "const_cast", "dynamic_cast", "qobject_cast",
    "QStringLiteral", "QByteArrayLiteral", "QLatin1String", "QLatin1StringView", "Q_UNUSED", "Q_ASSERT",
    "Q_ASSERT_X", "Q_EMIT", "emit",
}
CALL = re.compile(r"(?<![\w])(~?[A-Za-z_][\w]*(?:::~?[A-Za-z_]\w*)*)\s*(?:<[^;{}()<>]*(?:<[^;{}()<>]*>)?[^;{}()<>]*>)?\s*\(")
WORK_KEYWORDS = re.compile(r"\b(new|delete|throw)\b")


def is_qt_name(name):
    return bool(re.match(r"Q[A-Z]|Qt\b|Qt[A-Z]", name))


def mask_guarded(body):
    """body with the argument of every guarded(...) call, and the call's name, blanked."""
    out = list(body)
    for m in re.finditer(r"(?<![\w])(?:exceptions::)?guarded(?:Or(?:<[^<>()]*>)?)?\s*\(", body):
        end = st.match_close(body, m.end() - 1)
        for k in range(m.start(), end):
            if out[k] != "\n":
                out[k] = " "
    return "".join(out)


def unguarded_calls(body, function=None, bases=()):
    """The calls in body (a function body or a lambda's, braces included) outside guarded()."""
    rest = mask_guarded(body)
    calls = []
    for m in CALL.finditer(rest):
        name = m.group(1)
        last = name.split("::")[-1]
        if name in NOT_CALLS or last in NOT_CALLS:
            continue
        # Qt's own implementation of the function being overridden.
        if function and "::" in name and last == function and name.split("::")[-2] in bases:
            continue
        calls.append(name + "()")
    calls += [m.group(1) for m in WORK_KEYWORDS.finditer(rest)]
    return calls


def allowlist(root):
    """{`Class::function`: line} from the guard section's table, and its failures."""
    path = os.path.join(root, DOC)
    entries, failures = {}, []
    lines = st.read(path).split("\n")
    in_section, header = False, None
    for number, line in enumerate(lines, 1):
        if line.startswith("## "):
            in_section = bool(re.match(r"##\s+Exceptions and the guard", line))
            header = None
            continue
        if not in_section or not line.startswith("|"):
            if in_section and header is not None and not line.startswith("|"):
                header = None
            continue
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if header is None:
            header = cells
            continue
        if all(re.match(r"^:?-+:?$", c) for c in cells) or not header or header[0] != "Entry":
            continue
        m = re.match(r"^`(?:\w+::)*(\w+::~?\w+)`$", cells[0])
        if not m or len(cells) < 2 or not cells[1]:
            failures.append(f"{DOC}:{number}: an entry that skips the guard is `Class::function` followed by why "
                            "it cannot throw")
            continue
        entries[m.group(1)] = number
    return entries, failures


class Source:
    def __init__(self, root):
        self.files = {}
        for folder in FOLDERS:
            for path in st.files_under(root, folder):
                self.files[path] = st.strip_cpp(st.read(os.path.join(root, path)))
        self.classes = {}  # name -> list of (path, open, end, bases)
        for path, text in self.files.items():
            for name, spans in st.classes_in(text).items():
                for open_at, end, bases in spans:
                    self.classes.setdefault(name, []).append((path, open_at, end, bases))

    def qt_based(self, name, seen=()):
        for _, _, _, bases in self.classes.get(name, []):
            for base in bases:
                if is_qt_name(base) or (base not in seen and self.qt_based(base, seen + (name,))):
                    return True
        return False

    def definition(self, cls, function):
        """(path, offset of the body's "{") of an out-of-class definition, if any."""
        pattern = re.compile(r"(?<![\w:])" + re.escape(cls) + r"::" + re.escape(function) + r"\s*\(")
        for path, text in self.files.items():
            for m in pattern.finditer(text):
                after = st.match_close(text, m.end() - 1)
                tail = re.match(r"[^;{}=]*", text[after:])
                k = after + tail.end()
                if k < len(text) and text[k] == "{":
                    return path, k
                if k < len(text) and text[k] in ";=":
                    return path, None
        return None


def entries_in_classes(source):
    """(class, function, path, body offset or None, declaration offset)."""
    found = []
    for cls, spans in source.classes.items():
        if not source.qt_based(cls):
            continue
        for path, open_at, end, _ in spans:
            text = source.files[path]
            body = text[open_at:end]
            names = []
            for m in re.finditer(r"\b(override|final)\b", body):
                k = open_at + m.start()
                # Back over qualifiers to the parameter list's ")".
                j = k - 1
                while j > open_at and (text[j].isspace() or text[j] in "&"):
                    j -= 1
                while True:
                    q = re.search(r"(const|noexcept|volatile)\s*$", text[open_at:j + 1])
                    if not q:
                        break
                    j = open_at + q.start() - 1
                    while text[j].isspace() or text[j] == "&":
                        j -= 1
                if text[j] != ")":
                    continue
                depth, i = 0, j
                while i > open_at:
                    if text[i] == ")":
                        depth += 1
                    elif text[i] == "(":
                        depth -= 1
                        if depth == 0:
                            break
                    i -= 1
                name = re.search(r"(~?\w+)\s*$", text[open_at:i])
                if not name:
                    continue
                after = re.match(r"\s*(?:final\s*|override\s*)*", text[k + len(m.group(1)):])
                nxt = k + len(m.group(1)) + after.end()
                names.append((name.group(1), open_at + name.start(1), nxt))
            for m in re.finditer(r"(?<![\w:])~" + re.escape(cls) + r"\s*\(", body):
                if not any(n == "~" + cls for n, _, _ in names):
                    close = st.match_close(text, open_at + m.end() - 1)
                    tail = re.match(r"[^;{}=]*", text[close:])
                    names.append(("~" + cls, open_at + m.start(), close + tail.end()))
            for function, declared, nxt in names:
                if nxt < len(text) and text[nxt] == "{":
                    found.append((cls, function, path, nxt, declared))
                elif nxt < len(text) and text[nxt] == "=":
                    continue  # = default, = delete, = 0
                else:
                    outside = source.definition(cls, function)
                    if outside and outside[1] is not None:
                        found.append((cls, function, outside[0], outside[1], declared))
    return found


def check_entries(source, listed, failures, used):
    for cls, function, path, body_at, _ in sorted(entries_in_classes(source)):
        text = source.files[path]
        body = text[body_at:st.match_close(text, body_at)]
        bases = set()
        for _, _, _, b in source.classes.get(cls, []):
            bases.update(b)
        calls = unguarded_calls(body, function, bases)
        key = f"{cls}::{function}"
        if not calls:
            continue
        if key in listed:
            used.add(key)
            continue
        kind = "destructor" if function.startswith("~") else "override of a Qt virtual"
        shown = ", ".join(dict.fromkeys(calls))
        failures.append(f"{path}:{st.line_of(text, body_at)}: {key} ({kind}) calls {shown} outside "
                        f"exceptions::guarded()")


REGISTRATIONS = [
    (re.compile(r"(?<![\w.>:])(?:QObject::)?connect\s*\("), "QObject::connect", 2),
    (re.compile(r"\bQMetaObject::invokeMethod\s*\("), "QMetaObject::invokeMethod", 0),
    (re.compile(r"\bQTimer::singleShot\s*\("), "QTimer::singleShot", 0),
    (re.compile(r"\bcallOnTimeout\s*\("), "QTimer::callOnTimeout", 0),
    (re.compile(r"\bQRunnable::create\s*\("), "QRunnable::create", 0),
    (re.compile(r"\bQtConcurrent::\w+\s*\("), "QtConcurrent", 0),
]


def check_registrations(source, failures):
    for path, text in sorted(source.files.items()):
        if path == GUARD_HEADER:
            continue
        calls = [(m, what, first) for pattern, what, first in REGISTRATIONS for m in pattern.finditer(text)]
        for m in re.finditer(r"\b(start|tryStart)\s*\(", text):
            statement = text[max(text.rfind(";", 0, m.start()), text.rfind("{", 0, m.start()),
                                 text.rfind("}", 0, m.start())) + 1:m.start()]
            if "QThreadPool" in statement:
                calls.append((m, "QThreadPool::" + m.group(1), 0))
        for m in re.finditer(r"\bSLOT\s*\(", text):
            failures.append(f"{path}:{st.line_of(text, m.start())}: a connection by name (SLOT) cannot be "
                            "guarded: use exceptions::connectGuarded")
        for m, what, first in calls:
            arguments = st.split_arguments(text, m.end() - 1)
            if what == "QObject::connect" and len(arguments) < 3:
                continue  # not Qt's (a socket's connect(fd, address, length) has three, but no lambda)
            for offset, argument in arguments[first:]:
                stripped = argument.strip()
                line = st.line_of(text, offset + len(argument) - len(argument.lstrip()))
                if stripped.startswith("["):
                    brace = text.find("{", offset)
                    body = text[brace:st.match_close(text, brace)]
                    calls_out = unguarded_calls(body)
                    if calls_out:
                        failures.append(f"{path}:{line}: a lambda handed to {what} calls "
                                        f"{', '.join(dict.fromkeys(calls_out))} outside exceptions::guarded(): "
                                        "use connectGuarded or postGuarded, or guard its body")
                    continue
                member = re.match(r"^&\s*((?:\w+::)*)(\w+)::(\w+)$", stripped)
                if member and not is_qt_name(member.group(2)):
                    failures.append(f"{path}:{line}: {what} hands Qt {stripped} unguarded: use "
                                    "exceptions::connectGuarded or postGuarded")
                if what == "QMetaObject::invokeMethod" and stripped.startswith('"'):
                    failures.append(f"{path}:{line}: {what} by name cannot be guarded: use exceptions::postGuarded")


def main():
    ROOT = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", ".."))
    source = Source(ROOT)
    listed, failures = allowlist(ROOT)
    used = set()
    check_entries(source, listed, failures, used)
    check_registrations(source, failures)
    for key in sorted(set(listed) - used):
        failures.append(f"{DOC}:{listed[key]}: {key} is listed as skipping the guard, but it is no unguarded "
                        "override or destructor of a Qt class: take it off the list")
    def place(line):
        m = re.match(r"^([^:]+):(\d+):", line)
        return (m.group(1), int(m.group(2))) if m else (line, 0)
    for line in sorted(failures, key=place):
        print(line)
    if failures:
        count = len(failures)
        print(f"{count} {'entry' if count == 1 else 'entries'} from Qt into our code without the guard")
        return 1
    print("every entry from Qt into our code runs inside exceptions::guarded()")
    return 0


if __name__ == "__main__":
    sys.exit(main())
