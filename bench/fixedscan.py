#!/usr/bin/python3
"""The scan a master does with a fixed timeout, for the bench's scan rows:
each address asked in turn for register 0, its reply awaited for the whole
timeout after the request has left (plus a reply's time on the wire), then
the 3.5-character silence before the next request. It never talks over a
reply that may still come, and never learns from what it heard.

usage: fixedscan.py DEVICE BAUD TIMEOUT_MS FROM TO
prints "found=N seconds=S" and the stations found, one a line
"""
import struct
import sys
import time

import serial


def crc16(data):
    crc = 0xFFFF
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc


def main():
    device, baud, timeout_ms, first, last = sys.argv[1], *map(int, sys.argv[2:6])
    character = 10 / baud
    line = serial.Serial(device, baud, timeout=0)
    found = []
    begin = time.monotonic()
    for station in range(first, last + 1):
        body = struct.pack(">BBHH", station, 3, 0, 1)
        request = body + struct.pack("<H", crc16(body))
        line.reset_input_buffer()
        line.write(request)
        deadline = time.monotonic() + (8 + 3.5 + 7) * character + timeout_ms / 1000
        reply = b""
        while len(reply) < 7 and time.monotonic() < deadline:
            reply += line.read(7 - len(reply))
            time.sleep(0.0002)
        if len(reply) == 7 and reply[0] == station and crc16(reply[:5]) == reply[5] | reply[6] << 8:
            found.append(station)
        time.sleep(3.5 * character)
    print(f"found={len(found)} seconds={time.monotonic() - begin:.3f}")
    for station in found:
        print(station)


if __name__ == "__main__":
    main()
