#!/usr/bin/env python3
"""Keeps docs/ARCHITECTURE.md true to the tree. Fails, naming the map's line, when

1. a name in backticks is not in the tree:
   - a path (it holds a "/" or ends in a file suffix; "{h,cpp}" stands for both files; a
     trailing "/" is a folder): the file or folder must exist, or be made from a template of
     the tree (Version.h from Version.h.in, ui_Unit1.h from Unit1.ui);
   - a qualified name "A::B" (a leading "Q..." or "std::" is Qt's or the library's and is not
     read): each qualifier is a namespace, class, struct or enum of ours, and the last name is a
     member of that class or enum (named in its body, or defined as "A::B"), or is declared in
     a file of that namespace;
   - a bare name (letters, digits, "_"): the code, the CMake files, the presets or the form use
     it. Qt's names (Q..., Qt...) are not read.
   Spans holding a space, "(", "<", "{N}"-like placeholders or "..." are code, command texts or
   captions: only the qualified names in them are read, bar one-letter placeholders
   (Command::X). Spans with "-" (options, command texts, packages) are not read.

2. the "Layers" table does not allow what a folder's files include or its CMakeLists.txt links.
   Its "May include and link" column is read as:
   - QtCore, QtGui, QtWidgets, QtNetwork, QtTest, QtConcurrent: that Qt module's headers and
     Qt6:: target; a module brings those it is built on (QtWidgets brings QtGui and QtCore);
   - a folder of ours in backticks ("`link/`"): its headers and its library, the one named in
     its own row's Library column; a row's own folder is always allowed;
   - POSIX: the system's C headers (<unistd.h>, <sys/socket.h>, ...). Where the row lists what
     of POSIX in parentheses ("POSIX (pipes, signals)"), a header that belongs to one thing
     only must be of a thing the list names (<fcntl.h> and <sys/stat.h> are files, <poll.h>
     poll, <sys/socket.h> sockets, ...: POSIX_HEADER_USE below); a header of many uses, such
     as <unistd.h>, is not read for it;
   - a part after ";" that says "private": Qt's private headers of the module it names
     (<QtGui/private/...>, target Qt6::GuiPrivate), in the files it names in backticks only.
   The C++ standard library (<vector>, <cstdio>) is allowed everywhere. A Qt class header
   (<QWidget>) counts as the module listed below, QtCore when not listed; the build checks the
   rest, since a library finds only the headers of the Qt modules it links.
   Links are the items of target_link_libraries() and of any LIBRARIES argument of the
   folder's CMakeLists.txt. Every folder with a CMakeLists.txt needs a row.

Usage: check_map.py [SOURCE_ROOT]   (the tree this file is in by default)
"""

import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sourcetree as st  # noqa: E402

DOC = "docs/ARCHITECTURE.md"

QT_MODULES = ("QtCore", "QtGui", "QtWidgets", "QtNetwork", "QtTest", "QtConcurrent")
QT_BUILT_ON = {
    "QtCore": set(),
    "QtGui": {"QtCore"},
    "QtWidgets": {"QtGui", "QtCore"},
    "QtNetwork": {"QtCore"},
    "QtTest": {"QtCore"},
    "QtConcurrent": {"QtCore"},
}
# Class headers outside QtCore that the tree uses or is likely to.
QT_CLASS_MODULE = {}
for _module, _names in {
    "QtGui": "QAbstractTextDocumentLayout QAccessible QAction QBrush QClipboard QColor QContextMenuEvent QCursor "
             "QFont QFontDatabase QFontMetrics QFontMetricsF QGuiApplication QIcon QIconEngine QImage QKeyEvent "
             "QKeySequence QMouseEvent QPaintEvent QPainter QPalette QPen QPixmap QResizeEvent QScreen QShortcut "
             "QShowEvent QCloseEvent QTextBlock QTextCharFormat QTextCursor QTextDocument QTextFormat QTextLayout "
             "QTextOption QValidator QWheelEvent QWindow QFocusEvent QMoveEvent QHideEvent",
    "QtWidgets": "QAbstractButton QAbstractScrollArea QAbstractSlider QApplication QBoxLayout QCheckBox QComboBox "
                 "QDialog QFileDialog QFrame QGridLayout QGroupBox QHBoxLayout QLabel QLayout QLineEdit QMainWindow "
                 "QMenu QMenuBar QMessageBox QPlainTextDocumentLayout QPlainTextEdit QPushButton QScrollArea "
                 "QScrollBar QSlider QSpinBox QStatusBar QStyle QTextEdit QToolButton QToolTip QVBoxLayout QWidget "
                 "QWidgetAction QAccessibleWidget",
    "QtNetwork": "QHostAddress QTcpServer QTcpSocket QUdpSocket QAbstractSocket QNetworkInterface QLocalServer "
                 "QLocalSocket",
    "QtTest": "QTest QSignalSpy QAbstractItemModelTester",
    "QtConcurrent": "QtConcurrent",
}.items():
    for _name in _names.split():
        QT_CLASS_MODULE[_name] = _module
for _module in QT_MODULES:
    QT_CLASS_MODULE[_module] = _module

LIBRARY_FOLDERS = ("exceptions", "commands", "link", "runner", "app")
FILE_SUFFIXES = (".h", ".cpp", ".ui", ".in", ".md", ".cmake", ".json", ".txt", ".xml", ".desktop", ".svg",
                 ".png", ".sh", ".supp")
CPP_KEYWORDS = {"std"}


class Failures:
    def __init__(self):
        self.lines = []

    def add(self, where, text):
        self.lines.append(f"{where}: {text}")


# ---------------------------------------------------------------- the tree

class Tree:
    def __init__(self, root):
        self.root = root
        self.cpp = {}        # path -> stripped text
        self.raw = {}        # path -> text
        for folder in st.CODE_FOLDERS:
            for path in st.files_under(root, folder):
                self.raw[path] = st.read(os.path.join(root, path))
                self.cpp[path] = st.strip_cpp(self.raw[path])
        self.words = set()
        for text in self.raw.values():
            self.words.update(re.findall(r"\w+", st.strip_cpp(text, keep_literals=True)))
        self.cmake = {}
        for path in self.all_files():
            if os.path.basename(path) == "CMakeLists.txt" or path.endswith(".cmake"):
                self.cmake[path] = st.strip_cmake(st.read(os.path.join(root, path)))
                self.words.update(re.findall(r"[\w:]+|\w+", self.cmake[path]))
        presets = os.path.join(root, "CMakePresets.json")
        if os.path.exists(presets):
            self.words.update(re.findall(r"\w+", st.read(presets)))
        for path in self.all_files():
            if path.endswith(".ui"):
                self.words.update(re.findall(r'name="(\w+)"', st.read(os.path.join(root, path))))
        self.namespaces = {}  # name -> set of paths declaring it
        self.classes = {}     # name -> list of (path, open, end, bases)
        self.enums = {}       # name -> list of body texts
        for path, text in self.cpp.items():
            for m in re.finditer(r"\bnamespace\s+(\w+)\s*\{", text):
                self.namespaces.setdefault(m.group(1), set()).add(path)
            for name, spans in st.classes_in(text).items():
                for open_at, end, bases in spans:
                    self.classes.setdefault(name, []).append((path, open_at, end, bases))
            for m in re.finditer(r"\benum\s+(?:class\s+|struct\s+)?(\w+)\s*(?::\s*[\w:]+\s*)?\{", text):
                end = st.match_close(text, m.end() - 1)
                self.enums.setdefault(m.group(1), []).append(text[m.end():end])

    def all_files(self):
        if not hasattr(self, "_all"):
            found = []
            for parent, dirs, names in os.walk(self.root):
                rel = os.path.relpath(parent, self.root)
                dirs[:] = sorted(d for d in dirs if not d.startswith(".") and not (rel == "." and d.startswith("build")))
                for name in names:
                    found.append(os.path.normpath(os.path.relpath(os.path.join(parent, name), self.root)))
            self._all = sorted(found)
        return self._all

    def exists(self, rel):
        return os.path.exists(os.path.join(self.root, rel))

    def generated(self, name):
        """Whether a file of that base name is made from one of the tree's."""
        base = os.path.basename(name)
        for path in self.all_files():
            b = os.path.basename(path)
            if b == base + ".in":
                return True
            if base.startswith("ui_") and base.endswith(".h") and b == base[3:-2] + ".ui":
                return True
        return False

    def member_of_class(self, cls, member):
        if member == "~" + cls:
            return True
        for path, open_at, end, _ in self.classes.get(cls, []):
            if re.search(r"\b" + re.escape(member) + r"\b", self.cpp[path][open_at:end]):
                return True
        pattern = re.compile(r"\b" + re.escape(cls) + r"::" + re.escape(member) + r"\b")
        return any(pattern.search(text) for text in self.cpp.values())


# ---------------------------------------------------------------- the map's names

def backtick_spans(doc):
    """(line, text) of each `span` outside fenced code."""
    spans, fenced = [], False
    offset_lines = []
    kept = []
    for number, line in enumerate(doc.split("\n"), 1):
        if line.lstrip().startswith("```"):
            fenced = not fenced
            kept.append("")
        else:
            kept.append("" if fenced else line)
        offset_lines.append(number)
    text = "\n".join(kept)
    for m in re.finditer(r"`([^`]+)`", text):
        spans.append((st.line_of(text, m.start()), m.group(1)))
    return spans


def is_qt_or_std(name):
    first = name.split("::")[0]
    return bool(re.match(r"Q[A-Z][a-z]|Qt[A-Z0-9]|Qt$|Qt6$|std$", first))


def check_path(tree, token):
    """None when the path names something in the tree, else why not."""
    m = re.match(r"^(.*)\{([^{}]+)\}(.*)$", token)
    candidates = [m.group(1) + alt + m.group(3) for alt in m.group(2).split(",")] if m else [token]
    missing = []
    for path in candidates:
        if path.endswith("/"):
            if not os.path.isdir(os.path.join(tree.root, path)):
                missing.append(path)
            continue
        if "/" not in path:
            if not any(os.path.basename(p) == path for p in tree.all_files()) and not tree.generated(path):
                missing.append(path)
            continue
        if tree.exists(path) or tree.exists(path + ".in") or tree.generated(path):
            continue
        if not os.path.splitext(path)[1] and (tree.exists(path + ".h") or tree.exists(path + ".cpp")):
            continue
        missing.append(path)
    if missing:
        return "no such file or folder in the tree: " + ", ".join(missing)
    return None


def check_qualified(tree, token):
    parts = token.split("::")
    kind = None
    for i, part in enumerate(parts[:-1]):
        if part in tree.classes:
            kind = ("class", part)
        elif part in tree.enums:
            kind = ("enum", part)
        elif part in tree.namespaces:
            kind = ("namespace", part)
        else:
            return f"{part} is no namespace, class or enum of ours"
    last = parts[-1]
    what, name = kind
    if what == "class" and not tree.member_of_class(name, last):
        return f"class {name} has no member {last}"
    if what == "enum" and not any(re.search(r"\b" + re.escape(last) + r"\b", body) for body in tree.enums[name]):
        return f"enum {name} has no value {last}"
    if what == "namespace":
        if not any(re.search(r"\b" + re.escape(last) + r"\b", tree.cpp[p]) for p in tree.namespaces[name]):
            return f"namespace {name} declares no {last}"
    return None


def check_names(tree, doc, failures):
    for line, token in backtick_spans(doc):
        where = f"{DOC}:{line}"
        if re.search(r"\s|\(|<|>|\.\.\.|…|^-|^\$|^\.", token) or re.search(r"\{[A-Z0-9]\}", token):
            # Code: its qualified names of ours are still read, but not placeholders (Command::X).
            for name in re.findall(r"(?<![\w:])(?:\w+::)+~?\w+", token):
                if not is_qt_or_std(name) and all(len(part.lstrip("~")) > 1 for part in name.split("::")):
                    why = check_qualified(tree, name)
                    if why:
                        failures.add(where, f"`{name}` (in `{token}`): {why}")
            continue
        looks_like_path = "/" in token or (token.endswith(FILE_SUFFIXES) and re.match(r"^[\w.{},\-]+$", token))
        if looks_like_path:
            why = check_path(tree, token)
        elif "-" in token or not re.match(r"^~?[A-Za-z_][\w:~]*$", token):
            continue
        elif is_qt_or_std(token):
            continue
        elif "::" in token:
            why = check_qualified(tree, token)
        elif token.lstrip("~") in tree.words:
            why = None
        else:
            why = "no code, CMake file, preset or form of the tree uses this name"
        if why:
            failures.add(where, f"`{token}`: {why}")


# ---------------------------------------------------------------- the layer table

# System headers that serve one use, by the word the layer table names it with.
POSIX_HEADER_USE = {
    "fcntl.h": "files", "sys/stat.h": "files", "sys/file.h": "files", "dirent.h": "files",
    "sys/socket.h": "sockets", "netinet/in.h": "sockets", "netinet/tcp.h": "sockets",
    "arpa/inet.h": "sockets", "sys/ioctl.h": "sockets",
    "netdb.h": "getaddrinfo",
    "poll.h": "poll", "sys/poll.h": "poll", "sys/eventfd.h": "eventfd", "sys/epoll.h": "epoll",
    "signal.h": "signals", "iconv.h": "iconv", "pthread.h": "threads",
}


class Row:
    def __init__(self, line, folder, libraries, cell):
        self.line = line
        self.folder = folder
        self.libraries = libraries
        self.cell = cell
        self.modules = set()
        self.private = {}      # module -> set of files
        self.folders = {folder}
        self.posix = False
        self.posix_uses = None  # the uses a parenthesised list names; None: any
        self.named = set()     # other backticked names: libraries to link as they are
        parts = cell.split(";")
        for part in parts:
            ticked = re.findall(r"`([^`]+)`", part)
            if re.search(r"\bprivate\b", part):
                files = {t for t in ticked if "/" in t and not t.endswith("/")}
                for module in re.findall(r"\b(Qt[A-Z]\w+)\b", part):
                    if module in QT_MODULES:
                        self.private.setdefault(module, set()).update(files)
                continue
            plain = re.sub(r"`[^`]*`", " ", part)
            for module in re.findall(r"\b(Qt[A-Z]\w+)\b", plain):
                if module in QT_MODULES:
                    self.modules.add(module)
                    self.modules.update(QT_BUILT_ON[module])
            if re.search(r"\bPOSIX\b", plain):
                self.posix = True
                listed = re.search(r"\bPOSIX\s*\(([^)]*)\)", part)
                if listed:
                    self.posix_uses = {w.lower() for w in re.findall(r"[A-Za-z_]+", listed.group(1))}
            for t in ticked:
                if t.endswith("/"):
                    self.folders.add(t)
                else:
                    self.named.add(t)


def layer_rows(doc, failures):
    lines = doc.split("\n")
    try:
        start = next(i for i, l in enumerate(lines) if re.match(r"##\s+Layers\s*$", l))
    except StopIteration:
        failures.add(DOC, 'no "## Layers" section')
        return []
    header = None
    rows = []
    for i in range(start + 1, len(lines)):
        line = lines[i]
        if line.startswith("## "):
            break
        if not line.startswith("|"):
            if header is not None:
                break
            continue
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if header is None:
            header = cells
            continue
        if all(re.match(r"^:?-+:?$", c) for c in cells):
            continue
        try:
            folder = re.search(r"`([^`]+/)`", cells[header.index("Folder")]).group(1)
            libraries = set(re.findall(r"`(qm271d[_\w-]*)`", cells[header.index("Library")]))
            cell = cells[header.index("May include and link")]
        except (ValueError, AttributeError, IndexError):
            failures.add(f"{DOC}:{i + 1}", 'a layer row needs a folder in backticks and the columns "Folder", '
                                           '"Library" and "May include and link"')
            continue
        rows.append(Row(i + 1, folder, libraries, cell))
    if not rows:
        failures.add(f"{DOC}:{start + 1}", "the Layers section has no table of folders")
    return rows


def include_kind(tree, path, target, quoted, row_folders):
    """(kind, value): ("std",), ("posix",), ("qt", module), ("private", module), ("ours", folder),
    ("generated",) or ("missing",)."""
    if quoted:
        here = os.path.dirname(path)
        candidates = [os.path.normpath(os.path.join(here, target))]
        top = path.split("/")[0]
        if top == "tests":
            candidates.append(os.path.join("tests", "common", target))
        candidates.append(os.path.normpath(target))
        # A library's own folder is on the include path of whatever links it.
        for folder in LIBRARY_FOLDERS:
            candidates.append(os.path.join(folder, target))
        for candidate in candidates:
            if tree.exists(candidate) and not candidate.startswith(".."):
                return ("ours", candidate.split("/")[0] + "/")
        if target.endswith(".moc") or tree.generated(target):
            return ("generated",)
        return ("missing",)
    m = re.match(r"^(Qt\w+)/private/", target)
    if m:
        return ("private", m.group(1))
    m = re.match(r"^(Qt\w+)/", target)
    if m:
        return ("qt", m.group(1))
    if re.match(r"^Q[A-Z]\w*$|^Qt\w*$|^q\w+\.h$", target):
        return ("qt", QT_CLASS_MODULE.get(target, "QtCore"))
    if "." not in target and "/" not in target:
        return ("std",)
    return ("posix",)


def cmake_links(text):
    """(offset, item) of every library the CMake text links: the items of
    target_link_libraries() and those after a LIBRARIES keyword or in set(...LIBRARIES ...)."""
    links = []
    for m in re.finditer(r"\b(\w+)\s*\(", text):
        command = m.group(1).lower()
        end = st.match_close(text, m.end() - 1)
        body = text[m.end():end - 1]
        items = [(m.end() + t.start(), t.group(0)) for t in re.finditer(r'"[^"]*"|[^\s()]+', body)]
        if command == "target_link_libraries":
            links += [(o, t) for o, t in items[1:] if t not in ("PUBLIC", "PRIVATE", "INTERFACE")]
        elif command == "set" and items and items[0][1].endswith("LIBRARIES"):
            links += items[1:]
        elif command != "cmake_parse_arguments":
            taking = False
            for o, t in items:
                if t == "LIBRARIES":
                    taking = True
                elif re.match(r"^[A-Z][A-Z_]+$", t):
                    taking = False
                elif taking:
                    links.append((o, t))
    return [(o, t.strip('"')) for o, t in links if not t.startswith("$")]


def check_layers(tree, doc, failures):
    rows = layer_rows(doc, failures)
    by_folder = {r.folder: r for r in rows}
    library_folder = {}
    for r in rows:
        for lib in r.libraries:
            library_folder[lib] = r.folder

    for path in tree.all_files():
        parts = path.split("/")
        if len(parts) == 2 and parts[1] == "CMakeLists.txt" and parts[0] != "cmake" \
                and parts[0] + "/" not in by_folder:
            failures.add(DOC, f"{parts[0]}/ has a CMakeLists.txt but no row in the Layers table")

    for r in rows:
        doc_where = f"{DOC}:{r.line}"
        if not os.path.isdir(os.path.join(tree.root, r.folder)):
            failures.add(doc_where, f"no folder {r.folder}")
            continue
        cmake_path = r.folder + "CMakeLists.txt"
        cmake = tree.cmake.get(cmake_path, "")
        for lib in r.libraries:
            if not re.search(r"\b(?:qt_)?add_(?:library|executable)\s*\(\s*" + re.escape(lib) + r"\b", cmake):
                failures.add(doc_where, f"{cmake_path} makes no target {lib}")
        private_files = set().union(*r.private.values()) if r.private else set()
        for f in sorted(private_files):
            if not tree.exists(f):
                failures.add(doc_where, f"no file {f}")

        for path in [p for p in tree.cpp if p.startswith(r.folder)]:
            stripped_lines = tree.cpp[path].split("\n")
            for number, line in enumerate(tree.raw[path].split("\n"), 1):
                m = re.match(r'\s*#\s*include\s*([<"])([^>"]+)[>"]', line)
                if not m or not stripped_lines[number - 1].lstrip().startswith("#"):
                    continue
                target, quoted = m.group(2), m.group(1) == '"'
                shown = f'"{target}"' if quoted else f"<{target}>"
                kind = include_kind(tree, path, target, quoted, sorted(r.folders))
                where = f"{path}:{number}"
                why = None
                if kind[0] == "missing":
                    why = f"includes {shown}, which is in no folder of the tree"
                elif kind[0] == "posix" and not r.posix:
                    why = f"includes the system header {shown}, but the row for {r.folder} does not allow POSIX"
                elif kind[0] == "posix" and r.posix_uses is not None \
                        and POSIX_HEADER_USE.get(target, "") not in r.posix_uses | {""}:
                    why = f"includes {shown}, for {POSIX_HEADER_USE[target]}, which the row for {r.folder} " \
                          f"does not name among its POSIX uses ({', '.join(sorted(r.posix_uses))})"
                elif kind[0] == "qt" and kind[1] not in r.modules:
                    why = f"includes {shown} of {kind[1]}, which the row for {r.folder} does not allow"
                elif kind[0] == "private" and path not in r.private.get(kind[1], set()):
                    why = f"includes Qt's private {shown}: the row for {r.folder} allows private {kind[1]} " \
                          f"headers in {', '.join(sorted(r.private.get(kind[1], []))) or 'no file'}"
                elif kind[0] == "ours" and kind[1] not in r.folders:
                    why = f"includes {shown} of {kind[1]}, which the row for {r.folder} does not allow"
                if why:
                    failures.add(doc_where, f"{where} {why}")

        for offset, item in cmake_links(cmake):
            where = f"{cmake_path}:{st.line_of(cmake, offset)}"
            qt = re.match(r"^Qt6?::(\w+)$", item)
            why = None
            if qt:
                name = qt.group(1)
                if name.endswith("Private"):
                    module = "Qt" + name[:-len("Private")]
                    if module not in r.private:
                        why = f"links {item}, but the row for {r.folder} allows no private {module} headers"
                elif "Qt" + name not in r.modules:
                    why = f"links {item}, but the row for {r.folder} does not allow Qt{name}"
            elif item in library_folder:
                if library_folder[item] not in r.folders:
                    why = f"links {item} of {library_folder[item]}, which the row for {r.folder} does not allow"
            elif item not in r.named:
                why = f"links {item}, which the row for {r.folder} does not name"
            if why:
                failures.add(doc_where, f"{where} {why}")


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", ".."))
    doc_path = os.path.join(root, DOC)
    doc = st.read(doc_path)
    tree = Tree(root)
    failures = Failures()
    check_names(tree, doc, failures)
    check_layers(tree, doc, failures)
    for line in failures.lines:
        print(line)
    if failures.lines:
        count = len(failures.lines)
        print(f"{count} {'place' if count == 1 else 'places'} where {DOC} and the tree disagree")
        return 1
    print(f"{DOC} agrees with the tree")
    return 0


if __name__ == "__main__":
    sys.exit(main())
