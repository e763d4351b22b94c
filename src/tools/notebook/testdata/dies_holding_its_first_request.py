# A kernel whose first process takes the first request that reaches its shell
# socket (the server's kernel_info request) and exits without an answer; the
# server's restarter starts it again on the same connection file, and then,
# with the marker there, it is the IPython kernel.
#
# argv: marker, connection file
import json
import os
import sys

marker, connection_file = sys.argv[1], sys.argv[2]
if os.path.exists(marker):
    os.execv(sys.executable, [sys.executable, "-m", "ipykernel_launcher", "-f", connection_file])

import zmq

with open(connection_file) as f:
    info = json.load(f)
shell = zmq.Context().socket(zmq.ROUTER)
shell.bind("{}://{}:{}".format(info["transport"], info["ip"], info["shell_port"]))
shell.recv_multipart()
open(marker, "w").close()
os._exit(1)
