#!/usr/bin/python3
# Writes fixture.ipynb: a notebook executed by a real kernel (nbclient, the
# engine of jupyter-execute) with outputs of every kind, then given what
# execution never makes: a markdown attachment, a raw cell, an unknown key
# and an integer beyond double precision. Run by hand; the result is kept.
import base64
import json
import sys

import nbclient
import nbformat

PNG = ("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk"
       "+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==")

nb = nbformat.v4.new_notebook()
nb.cells = [
    nbformat.v4.new_markdown_cell("# Fixture\nWith <tags> & an image: ![x](attachment:x.png)"),
    nbformat.v4.new_code_cell("for i in range(250):\n    print(i)"),
    nbformat.v4.new_code_cell("list(range(40))"),
    nbformat.v4.new_code_cell(
        "import base64, sys\nfrom IPython.display import Image, display\n"
        "display(Image(data=base64.b64decode('%s')))\nprint('warn', file=sys.stderr)" % PNG),
    nbformat.v4.new_code_cell("1/0"),
    nbformat.v4.new_raw_cell("raw text"),
    nbformat.v4.new_code_cell("x = 1"),
]
nbclient.NotebookClient(nb, allow_errors=True, kernel_name="python3").execute()
doc = json.loads(nbformat.writes(nb))
doc["cells"][0]["attachments"] = {"x.png": {"image/png": PNG}}
doc["cells"][2]["metadata"]["big"] = 9007199254740993
nbformat.validate(nbformat.from_dict(doc))
with open(sys.argv[1] if len(sys.argv) > 1 else "fixture.ipynb", "w") as f:
    json.dump(doc, f, indent=1, sort_keys=True, ensure_ascii=False)
    f.write("\n")
