#!/usr/bin/env python3
"""A DNS responder for the tunnel tests: answers every A query with one address and counts the queries.

    dns_responder.py ADDRESS ANSWER COUNT_FILE

Listens on ADDRESS UDP port 53; after each query writes the number of queries so far to COUNT_FILE."""
import socket
import struct
import sys


def answer(query, address):
    if len(query) < 12:
        return None
    ident, _flags, qdcount = struct.unpack("!HHH", query[:6])
    if qdcount != 1:
        return None
    end = 12
    while end < len(query) and query[end] != 0:
        end += query[end] + 1
    question = query[12:end + 5]
    if len(question) < 5:
        return None
    qtype = struct.unpack("!H", question[-4:-2])[0]
    header = struct.pack("!HHHHHH", ident, 0x8180, 1, 1 if qtype == 1 else 0, 0, 0)
    body = question
    if qtype == 1:
        body += struct.pack("!HHHLH", 0xC00C, 1, 1, 60, 4) + socket.inet_aton(address)
    return header + body


def main():
    listen, address, count_file = sys.argv[1:4]
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((listen, 53))
    count = 0
    with open(count_file, "w") as f:
        f.write("0\n")
    while True:
        query, peer = s.recvfrom(4096)
        count += 1
        with open(count_file, "w") as f:
            f.write("%d\n" % count)
        reply = answer(query, address)
        if reply:
            s.sendto(reply, peer)


if __name__ == "__main__":
    main()
