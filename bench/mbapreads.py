#!/usr/bin/python3
"""A Modbus TCP client reading the three measurement registers of UNIT back
to back for SECONDS through a gateway on the loopback port: each reply's
transaction id, unit and length checked. Prints ok=N failed=N seconds=S
p50=MS p99=MS (the round trips of the replies that were ok, in ms).

usage: mbapreads.py PORT UNIT SECONDS
"""
import socket
import struct
import sys
import time


def main():
    port, unit, seconds = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
    sock = socket.create_connection(("127.0.0.1", port), timeout=5)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    ok = failed = 0
    times = []
    tid = 0
    begin = time.monotonic()
    while time.monotonic() - begin < seconds:
        tid = (tid + 1) & 0xFFFF
        sent = time.monotonic()
        sock.sendall(struct.pack(">HHHBBHH", tid, 0, 6, unit, 3, 0, 3))
        header = b""
        try:
            while len(header) < 7:
                more = sock.recv(7 - len(header))
                if not more:
                    raise OSError("closed")
                header += more
            rtid, _, length, runit = struct.unpack(">HHHB", header)
            body = b""
            while len(body) < length - 1:
                more = sock.recv(length - 1 - len(body))
                if not more:
                    raise OSError("closed")
                body += more
        except OSError:
            failed += 1
            break
        if rtid == tid and runit == unit and len(body) == 8 and body[0] == 3:
            ok += 1
            times.append((time.monotonic() - sent) * 1000)
        else:
            failed += 1
    wall = time.monotonic() - begin
    times.sort()
    p = lambda q: times[min(len(times) - 1, int(round(q * (len(times) - 1))))] if times else 0
    print(f"ok={ok} failed={failed} seconds={wall:.3f} p50={p(0.5):.3f} p99={p(0.99):.3f}")


if __name__ == "__main__":
    main()
