#!/usr/bin/python3
"""A tiny local syslog receiver: binds a Unix datagram socket and prints every
entry it receives to standard output. The demo points the gateway at it with
ORVANE_SYSLOG_SOCKET, since a fresh machine may run no syslog daemon."""
import os
import socket
import sys

path = sys.argv[1]
try:
    os.unlink(path)
except FileNotFoundError:
    pass
sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
sock.bind(path)
while True:
    data = sock.recv(1 << 20)
    sys.stdout.write(data.decode("utf-8", "replace").rstrip("\n") + "\n")
    sys.stdout.flush()
