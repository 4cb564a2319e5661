#!/usr/bin/python3
"""TLS in front of a TCP server on loopback, for the HTTPS tunnel tests: every connection accepted
on --address (port chosen by the system) is wrapped in TLS with --cert/--key and relayed byte for
byte to --target HOST:PORT. Prints "PORT <n>" once it listens; stops on SIGTERM.

Usage: tls_relay.py --cert FILE --key FILE --target HOST:PORT [--address 127.0.0.1]
"""
import argparse
import ipaddress
import socket
import ssl
import sys
import threading


def pipe(src, dst):
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            dst.sendall(data)
    except OSError:
        pass
    for s in (src, dst):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


def serve(conn, context, target):
    try:
        tls = context.wrap_socket(conn, server_side=True)
    except (ssl.SSLError, OSError) as e:
        sys.stdout.write("HANDSHAKE-FAILED %s\n" % e)
        sys.stdout.flush()
        conn.close()
        return
    upstream = socket.create_connection(target)
    sys.stdout.write("RELAY\n")
    sys.stdout.flush()
    threading.Thread(target=pipe, args=(tls, upstream), daemon=True).start()
    pipe(upstream, tls)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--target", required=True)
    p.add_argument("--address", default="127.0.0.1")
    a = p.parse_args()
    if not ipaddress.ip_address(a.address).is_loopback:
        sys.exit("loopback addresses only")
    host, port = a.target.rsplit(":", 1)
    if not ipaddress.ip_address(host).is_loopback:
        sys.exit("loopback targets only")
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(a.cert, a.key)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((a.address, 0))
    listener.listen(16)
    sys.stdout.write("PORT %d\n" % listener.getsockname()[1])
    sys.stdout.flush()
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve, args=(conn, context, (host, int(port))), daemon=True).start()


if __name__ == "__main__":
    main()
