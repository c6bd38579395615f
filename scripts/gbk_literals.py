#!/usr/bin/env python3
"""GBK string literals for any compiler.

The sources are UTF-8, but every text the driver hands out is GBK (code page 936). Instead of
asking the compiler to re-encode its literals (gcc's -fexec-charset, which clang lacks), the
build compiles a copy of each source file whose plain narrow string literals hold non-ASCII
text: in the copy those characters are written as GBK \\xNN escapes. Comments, prefixed
literals (u8"", u"", U"", L"") and everything else stay as they are, and a #line directive
keeps the compiler's messages and the debug information pointing at the original file.

    gbk_literals.py --scan FILE...        print the FILEs that need a GBK copy, one a line
    gbk_literals.py SOURCE OUTPUT         write the GBK copy of SOURCE to OUTPUT
    gbk_literals.py --verify SCANNED COPIED
                                          fail when a file listed in SCANNED now needs a
                                          copy but is not listed in COPIED (CMake must
                                          configure again: it chooses the files)
"""
import os
import sys

HEX_DIGITS = set("0123456789abcdefABCDEF")
IDENT = set("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_")


class Converter:
    """Walks one source text; literal() rewrites the body of each plain narrow literal."""

    def __init__(self, text, path):
        self.text = text
        self.path = path
        self.out = []
        self.changed = False

    def line_of(self, at):
        return self.text.count("\n", 0, at) + 1

    def prefix_before(self, at):
        start = at
        while start > 0 and self.text[start - 1] in IDENT:
            start -= 1
        return self.text[start:at]

    def run(self):
        text, i, n = self.text, 0, len(self.text)
        while i < n:
            c = text[i]
            if text.startswith("//", i):
                j = text.find("\n", i)
                j = n if j < 0 else j
            elif text.startswith("/*", i):
                j = text.find("*/", i + 2)
                j = n if j < 0 else j + 2
            elif c == '"':
                prefix = self.prefix_before(i)
                if prefix.endswith("R"):
                    j = self.raw_end(i, prefix)
                else:
                    j = self.quoted_end(i, '"')
                    if prefix == "":
                        self.out.append(self.literal(i, j))
                        i = j
                        continue
            elif c == "'" and not (i > 0 and text[i - 1] in IDENT):
                j = self.quoted_end(i, "'")
            else:
                j = i + 1
            self.out.append(text[i:j])
            i = j
        return "".join(self.out)

    def quoted_end(self, start, quote):
        text, i = self.text, start + 1
        while i < len(text) and text[i] != quote and text[i] != "\n":
            i += 2 if text[i] == "\\" else 1
        return min(i + 1, len(text))

    def raw_end(self, start, prefix):
        text = self.text
        open_paren = text.find("(", start)
        delimiter = text[start + 1:open_paren]
        end = text.find(")" + delimiter + '"', open_paren)
        if end < 0:
            sys.exit(f"{self.path}:{self.line_of(start)}: unterminated raw string")
        end += len(delimiter) + 2
        if prefix == "R" and any(ord(ch) > 127 for ch in text[start:end]):
            sys.exit(f"{self.path}:{self.line_of(start)}: non-ASCII text in a raw string")
        return end

    def literal(self, start, end):
        body, pieces, after_hex, i = self.text[start:end], [], False, 0
        while i < len(body):
            ch = body[i]
            if ord(ch) > 127:
                pieces.append(self.escapes(ch, start + i))
                after_hex, i = True, i + 1
                self.changed = True
                continue
            if after_hex and ch in HEX_DIGITS:
                pieces.append('" "')  # ends the escape before a following hex digit
            if ch == "\\":
                pieces.append(body[i:i + 2])
                after_hex, i = False, i + 2
                continue
            pieces.append(ch)
            after_hex, i = False, i + 1
        return "".join(pieces)

    def escapes(self, ch, at):
        try:
            encoded = ch.encode("gbk")
        except UnicodeEncodeError:
            sys.exit(f"{self.path}:{self.line_of(at)}: {ch!r} has no GBK encoding")
        return "".join(f"\\x{b:02X}" for b in encoded)


def convert(path):
    with open(path, encoding="utf-8") as source:
        converter = Converter(source.read(), path)
    return converter.run(), converter.changed


def verify(scanned_list, copied_list):
    def read(path):
        with open(path, encoding="utf-8") as listed:
            return [line.strip() for line in listed if line.strip()]
    copied = set(read(copied_list))
    missing = [path for path in read(scanned_list) if path not in copied and convert(path)[1]]
    for path in missing:
        print(f"{path}: Chinese text in a string literal since CMake last configured; "
              "run cmake again so that it is compiled as GBK", file=sys.stderr)
    return 1 if missing else 0


def main(argv):
    if len(argv) == 3 and argv[0] == "--verify":
        return verify(argv[1], argv[2])
    if len(argv) >= 2 and argv[0] == "--scan":
        for path in argv[1:]:
            if convert(path)[1]:
                print(path)
        return 0
    if len(argv) != 2:
        sys.exit(__doc__)
    source, output = argv
    text, _ = convert(source)
    escaped_path = source.replace("\\", "\\\\").replace('"', '\\"')
    os.makedirs(os.path.dirname(os.path.abspath(output)), exist_ok=True)
    with open(output, "w", encoding="utf-8") as out:
        out.write(f'#line 1 "{escaped_path}"\n{text}')
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
