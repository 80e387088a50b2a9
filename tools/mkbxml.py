#!/usr/bin/env python3
"""Converts a text XML document into binary XML ("BXML", version 1).

    mkbxml.py <in.xml> <out.bxml>

The input is read the way the program reads text XML: runs of white space in
text become one space, white space right after a start tag or an opening quote
and right before an end tag or a closing quote is dropped, white space between
text or an end tag and a following start tag becomes one space, and character
references such as "&#32;" are kept as they are.  Comments and processing
instructions are skipped.  No document type declarations, no CDATA.

Binary XML version 1: "BXML", version 1, 1, then the root element.  An element
is its name reference, the attribute count (one byte), the attributes (name
reference, text), the number of text segments (varint; children + 1), segment
0, then each child followed by the segment after it.  A name reference is a
varint id, followed on first use by the varint byte length and the bytes; ids
count from 0 in the order of first use.  A text is a varint byte length and
UTF-8 bytes.
"""
import re
import sys

WS = ' \t\r\n'
NAME = re.compile(r'[:A-Z_a-z][-.:0-9A-Z_a-z]*')
ENTITIES = {'amp': '&', 'apos': "'", 'gt': '>', 'lt': '<', 'quot': '"'}


class Node:
    def __init__(self, name):
        self.name = name
        self.attributes = {}
        self.children = []
        self.texts = ['']


def fail(msg, pos):
    raise SystemExit(f"mkbxml: {msg} at byte {pos}")


class Reader:
    def __init__(self, text):
        self.s = text
        self.i = 0

    def skip_misc(self):
        while True:
            while self.i < len(self.s) and self.s[self.i] in WS:
                self.i += 1
            if self.s.startswith('<!--', self.i):
                end = self.s.find('-->', self.i + 4)
                if end < 0:
                    fail('unterminated comment', self.i)
                self.i = end + 3
            elif self.s.startswith('<?', self.i):
                end = self.s.find('?>', self.i + 2)
                if end < 0:
                    fail('unterminated instruction', self.i)
                self.i = end + 2
            else:
                return

    def reference(self):
        m = re.compile(r'&(amp|apos|gt|lt|quot);|&#([0-9]+);|&#x([0-9A-Fa-f]+);').match(self.s, self.i)
        if not m:
            fail('bad reference', self.i)
        self.i = m.end()
        if m.group(1):
            return ENTITIES[m.group(1)]
        value = int(m.group(2) or m.group(3), 10 if m.group(2) else 16)
        if value >= 0xFFFE or 0xD800 <= value <= 0xDFFF:
            fail('bad character reference', m.start())
        return chr(value)

    def text_runs(self, stop, mode):
        """Text up to one of the characters in `stop`; returns (text, mode)."""
        out = ''
        while self.i < len(self.s) and self.s[self.i] not in stop:
            c = self.s[self.i]
            if c in WS:
                self.i += 1
                if mode == 0:
                    mode = 1
                continue
            if c == '&':
                run = self.reference()
            else:
                j = self.i
                while j < len(self.s) and self.s[j] not in WS + '&' + stop:
                    j += 1
                run = self.s[self.i:j]
                self.i = j
            if mode == 1:
                out += ' '
            out += run
            mode = 0
        return out, mode

    def element(self):
        m = NAME.match(self.s, self.i + 1)
        if self.s[self.i] != '<' or not m:
            fail('expected a start tag', self.i)
        node = Node(m.group(0))
        self.i = m.end()
        while True:
            while self.s[self.i] in WS:
                self.i += 1
            if self.s.startswith('/>', self.i):
                self.i += 2
                return node
            if self.s[self.i] == '>':
                self.i += 1
                break
            m = NAME.match(self.s, self.i)
            if not m:
                fail('expected an attribute', self.i)
            name = m.group(0)
            self.i = m.end()
            while self.s[self.i] in WS:
                self.i += 1
            if self.s[self.i] != '=':
                fail('expected =', self.i)
            self.i += 1
            while self.s[self.i] in WS:
                self.i += 1
            quote = self.s[self.i]
            if quote not in '"\'':
                fail('expected a quote', self.i)
            self.i += 1
            value, _ = self.text_runs(quote + '<', 2)
            if self.s[self.i] != quote:
                fail('unterminated attribute value', self.i)
            self.i += 1
            if name in node.attributes:
                fail('duplicate attribute ' + name, self.i)
            node.attributes[name] = value
        mode = 2
        while True:
            text, mode = self.text_runs('<', mode)
            node.texts[-1] += text
            if self.s.startswith('<!--', self.i) or self.s.startswith('<?', self.i):
                close = '-->' if self.s.startswith('<!--', self.i) else '?>'
                end = self.s.find(close, self.i)
                if end < 0:
                    fail('unterminated comment', self.i)
                self.i = end + len(close)
                continue
            if self.s.startswith('</', self.i):
                m = NAME.match(self.s, self.i + 2)
                if not m or m.group(0) != node.name:
                    fail('mismatched end tag', self.i)
                self.i = m.end()
                while self.s[self.i] in WS:
                    self.i += 1
                if self.s[self.i] != '>':
                    fail('expected >', self.i)
                self.i += 1
                return node
            if mode == 1:
                node.texts[-1] += ' '
            child = self.element()
            node.children.append(child)
            node.texts.append('')
            mode = 0


def varint(n):
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        out.append(b | (0x80 if n else 0))
        if not n:
            return bytes(out)


class Writer:
    def __init__(self):
        self.ids = {}
        self.out = bytearray(b'BXML\x01\x01')

    def name(self, name):
        if name in self.ids:
            self.out += varint(self.ids[name])
            return
        self.ids[name] = len(self.ids)
        raw = name.encode('latin-1')
        self.out += varint(self.ids[name]) + varint(len(raw)) + raw

    def text(self, text):
        raw = text.split('\0', 1)[0].encode('utf-8', 'surrogatepass')
        self.out += varint(len(raw)) + raw

    def element(self, node):
        self.name(node.name)
        if len(node.attributes) > 255:
            raise SystemExit('mkbxml: more than 255 attributes on ' + node.name)
        self.out.append(len(node.attributes))
        for key in sorted(node.attributes, key=lambda k: k.encode('latin-1')):
            self.name(key)
            self.text(node.attributes[key])
        self.out += varint(len(node.texts))
        self.text(node.texts[0])
        for child, after in zip(node.children, node.texts[1:]):
            self.element(child)
            self.text(after)


def main():
    if len(sys.argv) != 3:
        raise SystemExit(__doc__)
    with open(sys.argv[1], 'rb') as f:
        data = f.read()
    if data.startswith(b'\xef\xbb\xbf'):
        data = data[3:]
    reader = Reader(data.decode('utf-8'))
    reader.skip_misc()
    root = reader.element()
    reader.skip_misc()
    if reader.i != len(reader.s):
        fail('content after the root element', reader.i)
    writer = Writer()
    writer.element(root)
    with open(sys.argv[2], 'wb') as f:
        f.write(writer.out)


if __name__ == '__main__':
    main()
