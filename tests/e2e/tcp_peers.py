#!/usr/bin/python3
"""Misbehaving TCP peers for sensorctl's network lines, each on 127.0.0.1:PORT.

usage: tcp_peers.py MODE PORT
  late   Modbus TCP: answers the first request 300 ms late with other values,
         every later one 100 ms after it came, each under its own transaction id
  reset  accepts, reads one request and closes the connection without a reply
  stall  a listener whose queue is full, so a connect is never completed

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
            threading.Thread(target=late, args=(connection,), daemon=True).start()


if __name__ == "__main__":
    main()
