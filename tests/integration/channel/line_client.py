#!/usr/bin/env python3
"""A UI client as a newcomer would write one: a plain TCP socket speaking the line protocol.

Usage: line_client.py PORT
Prints the service's greeting line, then sends each line read from standard input, ended by a
line feed, and closes the connection at the end of standard input.
"""
import socket
import sys


def main():
    port = int(sys.argv[1])
    with socket.create_connection(("127.0.0.1", port), timeout=10) as conn:
        greeting = b""
        while not greeting.endswith(b"\n"):
            chunk = conn.recv(256)
            if not chunk:
                break
            greeting += chunk
        print(greeting.decode("utf-8").rstrip("\n"), flush=True)
        for line in sys.stdin:
            conn.sendall(line.rstrip("\n").encode("utf-8") + b"\n")
            print("sent " + line.rstrip("\n"), flush=True)


if __name__ == "__main__":
    main()
