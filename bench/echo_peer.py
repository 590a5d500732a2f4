#!/usr/bin/python3
"""The least an agent can do on the link: connect, then answer every payload with its
acknowledgement and a message-done (status 0) and nothing else. The burst baseline of
bench/agentbench.py, run as its own process so it shares no interpreter lock with the appliance.

    echo_peer.py HOST PORT MACHINE_ID
"""

import os
import socket
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "tests", "appliance"))
import yarrier as Y  # noqa: E402


def main():
    host, port, machine_id = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    s = socket.create_connection((host, port))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    s.sendall(Y.pack_connect(machine_id, "0", "machineName=echo-peer"))
    parser = Y.StreamParser()
    while True:
        chunk = s.recv(1 << 16)
        if not chunk:
            return
        answers = [Y.pack_ack(m.msg_id) + Y.pack_msgdone(m.msg_id, 0)
                   for m in parser.feed(chunk) if m.msg_type == Y.MSG_PAYLOAD]
        if answers:
            s.sendall(b"".join(answers))


if __name__ == "__main__":
    main()
