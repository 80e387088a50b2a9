#!/usr/bin/env python3
"""Which sources define what a failed link misses.

    fuzz_needed.py LINK_LOG SOURCE...

Reads the names the linker says are missing (binutils' "undefined reference
to `...'" lines, LLVM's "undefined symbol: ..." lines) and prints, one a line
and in the order given, the sources that look like they define one of
them: a line that starts at its first column (where this codebase's
definitions start, in a namespace or not) and names the function, the class
member or the class.  It guesses, and may name a source too many: the
caller compiles what it names, links again and asks again.
Nothing printed while names are missing means the guess failed (the caller
then takes every source).
"""
import re
import sys

PREFIXES = (
    ("vtable for ", "class"),
    ("VTT for ", "class"),
    ("typeinfo name for ", "class"),
    ("typeinfo for ", "class"),
    ("non-virtual thunk to ", "name"),
    ("virtual thunk to ", "name"),
    ("guard variable for ", "name"),
)


def strip_templates(text):
    """Drops every <...> group (nested ones too), the operators aside."""
    out, depth = [], 0
    i = 0
    while i < len(text):
        if text.startswith("operator", i):
            # An operator's own angle brackets are part of its name.
            m = re.match(r"operator\s*(<<=|>>=|<=>|<<|>>|<=|>=|->\*|->|<|>|\(\)|\[\]|[^\s(]+)", text[i:])
            if m:
                if depth == 0:
                    out.append(m.group(0))
                i += len(m.group(0))
                continue
        c = text[i]
        if c == "<":
            depth += 1
        elif c == ">" and depth:
            depth -= 1
        elif depth == 0:
            out.append(c)
        i += 1
    return "".join(out)


def cut_parameters(text):
    """The name before the parameter list, of a text whose templates are
    already dropped (operator() kept whole)."""
    start = 0
    while True:
        i = text.find("(", start)
        if i < 0:
            return text
        if text.endswith("operator", 0, i) and text.startswith("()", i):
            start = i + 2
            continue
        return text[:i]


def key_of(symbol):
    """(pattern, namespace): a definition of the missing name is a line the
    pattern finds; with a namespace, only in a source that opens it."""
    kind = "name"
    for prefix, k in PREFIXES:
        if symbol.startswith(prefix):
            symbol, kind = symbol[len(prefix):], k
            break
    # ABI tags ("name[abi:cxx11]") are not in the source.
    symbol = re.sub(r"\[abi:[^\]]*\]", "", symbol)
    name = cut_parameters(strip_templates(symbol)).strip()
    parts = [p for p in name.split("::") if p]
    if not parts:
        return []
    last = re.escape(parts[-1])
    start = r"^(?=[^\s#/]).*"
    if kind == "class":
        # A member of the class defined outside its body.
        return [(start + r"(?<![\w~])" + last + r"::", None)]
    plain = start + r"(?<![\w:~])" + last + r"\s*[(\[=;{]"
    if len(parts) == 1:
        return [(plain, None)]
    # A member defined outside its class, or a name defined in its namespace.
    return [(start + r"(?<![\w])" + re.escape(parts[-2]) + r"::" + last + r"(?![\w])", None), (plain, parts[-2])]


def main():
    log, sources = sys.argv[1], sys.argv[2:]
    with open(log, encoding="utf-8", errors="replace") as f:
        text = f.read()
    missing = set(re.findall(r"undefined reference to `([^']*)'", text))
    missing |= {m.strip() for m in re.findall(r"undefined symbol: (.*)", text)}
    anywhere, by_namespace = [], {}
    for symbol in sorted(missing):
        for pattern, namespace in key_of(symbol):
            if namespace is None:
                anywhere.append(pattern)
            else:
                by_namespace.setdefault(namespace, []).append(pattern)
    def joined(patterns):
        return re.compile("|".join("(?:%s)" % p for p in patterns), re.M) if patterns else None
    anywhere = joined(anywhere)
    by_namespace = {n: joined(p) for n, p in by_namespace.items()}
    for source in sources:
        with open(source, encoding="utf-8", errors="replace") as f:
            text = f.read()
        if anywhere and anywhere.search(text):
            print(source)
            continue
        opened = set(re.findall(r"^\s*namespace\s+([\w:]+)", text, re.M))
        opened |= {part for n in list(opened) for part in n.split("::")}
        if any(by_namespace[n].search(text) for n in opened & by_namespace.keys()):
            print(source)


if __name__ == "__main__":
    main()
