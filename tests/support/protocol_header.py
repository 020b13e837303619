# SPDX-License-Identifier: MIT
"""The protocol's facts and the programs' texts for the Python tests, read
from the headers that define them: the wire's byte and size constants and the
size of a file_entry (src/protocol/protocol.h), the lines of the server and the
device link (src/log/log_texts.h) and those of the adapter library
(src/adapter_library/adapter_library_texts.h). The texts are printf formats,
and Python's % operator fills the conversions they use (%s, %i, %d, %x, %02X,
%08X, %.*s) the same way.

    import protocol_header as protocol
    protocol.LOG_READY % (protocol.CMD_READY, 0)  # "Got Ready? (15) ..."
"""

import codecs
import os
import re

SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir, "src")
HEADER = os.path.join(SOURCE, "protocol", "protocol.h")
LOG_TEXTS = os.path.join(SOURCE, "log", "log_texts.h")
ADAPTER_LIBRARY_TEXTS = os.path.join(SOURCE, "adapter_library", "adapter_library_texts.h")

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
    return facts, text


def _read_all():
    facts, wire = _read(HEADER)
    entry = re.search(r"static_assert\(sizeof\(file_entry\) == (\d+)", wire)
    if entry is None or "CMD_READY" not in facts:
        raise ImportError("%s does not read as the protocol header" % HEADER)
    facts["ENTRY_SIZE"] = int(entry.group(1))
    for path, known in ((LOG_TEXTS, "LOG_READY"), (ADAPTER_LIBRARY_TEXTS, "ADAPTER_LIBRARY_UNKNOWN_FORM")):
        texts, _ = _read(path)
        if known not in texts:
            raise ImportError("%s does not read as a texts header" % path)
        facts.update(texts)
    return facts


globals().update(_read_all())
