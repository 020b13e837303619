# SPDX-License-Identifier: MIT
"""The protocol's facts for the Python tests, read from the one header that
defines them (src/protocol/protocol.h): its byte and size constants, the size
of a file_entry, and its texts. The texts are printf formats, and Python's %
operator fills the conversions they use (%s, %i, %d, %x, %02X, %08X, %.*s)
the same way.

    import protocol_header as protocol
    protocol.LOG_READY % (protocol.CMD_READY, 0)  # "Got Ready? (15) ..."
"""

import codecs
import os
import re

HEADER = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir,
                      "src", "protocol", "protocol.h")

_STRING = r'"(?:[^"\\]|\\.)*"'


def _read(path):
    with open(path, encoding="ascii") as f:
        text = f.read()
    facts = {}
    # inline constexpr char NAME[] = "..." "...";  (adjacent literals join)
    for name, literals in re.findall(
            r"inline constexpr char (\w+)\[\] =\s*((?:%s\s*)+);" % _STRING, text):
        facts[name] = "".join(codecs.decode(literal[1:-1], "unicode_escape")
                              for literal in re.findall(_STRING, literals))
    for name, number in re.findall(
            r"inline constexpr (?:uint8_t|size_t) (\w+) = (0x[0-9A-Fa-f]+|\d+);", text):
        facts[name] = int(number, 0)
    entry = re.search(r"static_assert\(sizeof\(file_entry\) == (\d+)", text)
    if entry is None or "LOG_READY" not in facts or "CMD_READY" not in facts:
        raise ImportError("%s does not read as the protocol header" % path)
    facts["ENTRY_SIZE"] = int(entry.group(1))
    return facts


globals().update(_read(HEADER))
