// The protocol's framing in Python, written ahead of each test server's
// script: read_frame(f) gives the next message of a binary stream, or None
// once the stream ends.
#pragma once

namespace vorlan::lsp::testing {

inline constexpr const char* kPythonReadFrame = R"PY(import json

def read_frame(f):
    length = None
    while True:
        line = f.readline()
        if not line:
            return None
        line = line.strip()
        if not line:
            break
        k, _, v = line.partition(b":")
        if k.strip().lower() == b"content-length":
            length = int(v.strip())
    data = b""
    while len(data) < length:
        chunk = f.read(length - len(data))
        if not chunk:
            return None
        data += chunk
    return json.loads(data)
)PY";

}  // namespace vorlan::lsp::testing
