#!/usr/bin/python3
"""Misbehaving TCP peers for sensorctl's network lines, each on 127.0.0.1:PORT.

usage: tcp_peers.py MODE PORT
  late   Modbus TCP: answers the first request 300 ms late with other values,
         every later one 100 ms after it came, each under its own transaction id
  reset  accepts, reads one request and closes the connection without a reply
  stall  a listener whose queue is full, so a connect is never completed
  gateway  Modbus TCP to a serial bus on which every unit 1-247 answers 40 ms
         after its request, one request at a time in the order they came, as
         a gateway's serial line takes them

Prints "listening" once the port takes connections.
"""
import socket
import struct
import sys
import threading
import time


def reply(request, values):
    transaction, _, _, unit = struct.unpack(">HHHB", request[:7])
    pdu = bytes([request[7], 2 * len(values)]) + b"".join(struct.pack(">H", v) for v in values)
    return struct.pack(">HHHB", transaction, 0, len(pdu) + 1, unit) + pdu


def late(connection):
    first = True
    while True:
        request = connection.recv(260)
        if not request:
            return
        delay, values = (0.3, [9999, 9999, 9999]) if first else (0.1, [10132, 2530, 5000])
        first = False
        threading.Timer(delay, connection.sendall, [reply(request, values)]).start()


def gateway(connection):
    """Each request's reply 40 ms after the bus is free and the request has
    come: the bus is busy until the reply before it is out."""
    free_at = time.monotonic()
    pending = b""
    while True:
        data = connection.recv(4096)
        if not data:
            return
        pending += data
        while len(pending) >= 6 and len(pending) >= 6 + struct.unpack(">H", pending[4:6])[0]:
            size = 6 + struct.unpack(">H", pending[4:6])[0]
            request, pending = pending[:size], pending[size:]
            free_at = max(free_at, time.monotonic()) + 0.04
            delay = free_at - time.monotonic()
            count = struct.unpack(">H", request[10:12])[0]
            values = ([10132, 2530, 5000] * 42)[:count]
            threading.Timer(delay, connection.sendall, [reply(request, values)]).start()


def main():
    mode, port = sys.argv[1], int(sys.argv[2])
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    if mode == "stall":
        # Linux holds backlog + 1 connections that were never accepted; a
        # connect beyond them is left unanswered.
        listener.listen(0)
        fillers = []
        for _ in range(2):
            filler = socket.socket()
            filler.setblocking(False)
            filler.connect_ex(("127.0.0.1", port))
            fillers.append(filler)
        time.sleep(0.2)
        print("listening", flush=True)
        time.sleep(3600)
        return
    listener.listen(4)
    print("listening", flush=True)
    while True:
        connection, _ = listener.accept()
        if mode == "reset":
            connection.recv(260)
            connection.close()
        else:
            serve = gateway if mode == "gateway" else late
            threading.Thread(target=serve, args=(connection,), daemon=True).start()


if __name__ == "__main__":
    main()
