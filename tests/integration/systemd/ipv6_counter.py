#!/usr/bin/env python3
"""Counts the IPv6 packets that arrive on a network interface for somewhere beyond its link.

    ipv6_counter.py INTERFACE COUNT_FILE

Link-local and multicast destinations and neighbour discovery do not count: they stay on the link.
After each counted packet writes the number so far to COUNT_FILE (0 once it listens)."""
import socket
import sys

ETH_P_IPV6 = 0x86DD
NEIGHBOUR_DISCOVERY = range(133, 138)


def leaves_the_link(frame):
    packet = frame[14:]
    if len(packet) < 40:
        return False
    destination = packet[24:40]
    if destination[0] == 0xFF or (destination[0] == 0xFE and destination[1] & 0xC0 == 0x80):
        return False
    if packet[6] == 58 and len(packet) > 40 and packet[40] in NEIGHBOUR_DISCOVERY:
        return False
    return True


def main():
    interface, count_file = sys.argv[1:3]
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_IPV6))
    s.bind((interface, 0))
    count = 0
    with open(count_file, "w") as f:
        f.write("0\n")
    while True:
        frame, address = s.recvfrom(65536)
        # Packets that this side sends come back on a packet socket as outgoing; only arrivals count.
        if address[2] == socket.PACKET_OUTGOING or not leaves_the_link(frame):
            continue
        count += 1
        with open(count_file, "w") as f:
            f.write("%d\n" % count)


if __name__ == "__main__":
    main()
