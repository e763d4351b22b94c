# The lexer oracle: asks Debian's python3-pygments which lexer each query
# picks and prints one JSON document of cases {"kind", "text", "want"} for
# langmap's oracle test. Run as: /usr/bin/python3 -IS lexer_oracle.py
#
# Kinds:
#   name    a lexer's name              pygments.lexers.find_lexer_class
#   alias   a lexer's alias             pygments.lexers.find_lexer_class_by_name
#   file    a file name for a pattern   pygments.lexers.find_lexer_class_for_filename
#   lookup  a registry query            the lookup order below, over those three
import json
import sys
from fnmatch import fnmatch
from os.path import basename

sys.path.insert(0, "/usr/lib/python3/dist-packages")
import pygments  # noqa: E402
import pygments.lexers as lexers  # noqa: E402
from pygments.lexers._mapping import LEXERS  # noqa: E402
from pygments.util import ClassNotFound  # noqa: E402

# Only the built-in lexers: plugins of other installed packages are not ours.
# pygments.lexers puts a proxy module in sys.modules, so setting the name on
# `lexers` would not reach the functions below; their globals are the
# original module's. Left in place, every query rescans the installed
# packages' entry points.
lexers.find_lexer_class.__globals__["find_plugin_lexers"] = lambda: iter(())


def class_name(cls):
    return cls.__name__ if cls is not None else None


def by_name(text):
    return lexers.find_lexer_class(text)


def by_alias(text):
    try:
        return lexers.find_lexer_class_by_name(text)
    except ClassNotFound:
        return None


def for_file(text):
    return lexers.find_lexer_class_for_filename(text)


def rating(cls, file_name):
    # pygments' get_rating for the lexer's best matching pattern.
    base = basename(file_name)
    return max(cls.priority + (0.5 if "*" not in p else 0)
               for p in cls.filenames if fnmatch(base, p))


def lookup(text):
    # 1. name, then alias; 2. both lower-cased. pygments compares aliases
    # lower-cased, so an exact alias match needs lower-case text.
    found = by_name(text)
    if found is None and text == text.lower():
        found = by_alias(text)
    if found is None:
        found = by_name(text.lower())
    if found is None:
        found = by_alias(text.lower())
    if found is not None:
        return found
    # 3. the extension or the whole file name, the higher rating; the
    # extension on a tie.
    ext = for_file("file." + text)
    whole = for_file(text)
    if ext is None or whole is None:
        return ext or whole
    return ext if rating(ext, "file." + text) >= rating(whole, text) else whole


cases = []


def add(kind, text, cls):
    cases.append({"kind": kind, "text": text, "want": class_name(cls)})


for _class, (_module, name, aliases, filenames, _mimes) in sorted(LEXERS.items()):
    add("name", name, by_name(name))
    add("lookup", name, lookup(name))
    for alias in aliases:
        add("alias", alias, by_alias(alias))
        add("lookup", alias.upper(), lookup(alias.upper()))
    for pattern in filenames:
        plain = not any(c in pattern for c in "*?[]{}")
        if plain:
            add("file", pattern, for_file(pattern))
            add("file", "some/dir/" + pattern, for_file("some/dir/" + pattern))
            add("lookup", pattern, lookup(pattern))
        elif pattern.startswith("*.") and not any(c in pattern[2:] for c in "*?[]{}"):
            add("file", "sample" + pattern[1:], for_file("sample" + pattern[1:]))
            add("lookup", pattern[2:], lookup(pattern[2:]))

json.dump({"version": pygments.__version__, "module": pygments.__file__, "cases": cases}, sys.stdout)
