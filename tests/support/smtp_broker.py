#!/usr/bin/env python3
"""Starts smtp_server.py on the Linux side for test programs that run under
Wine and cannot start a Linux program themselves.

  smtp_broker.py --start PORTFILE PIDFILE   listen on 127.0.0.1, write the port
                                            and the pid, go to the background
  smtp_broker.py --stop PIDFILE             end the broker

A client connects and sends lines, ended by an empty line:
  "certificates"   the reply is the folder of a test CA (ca.pem) and a server
                   certificate (server.pem, server.key, other.pem), made once
  anything else    the options of smtp_server.py after --out; the reply is the
                   server's folder, then the server's own output (its ports).
                   The server ends, and its folder goes, when the client
                   closes the connection.
Windows paths of the form Z:/... in options are turned back into Linux paths.
The folders are readable by everyone: Wine may run as another user.
"""

import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
_certificates = None
_lock = threading.Lock()


def unix_path(arg):
    if len(arg) > 2 and arg[:2] in ("Z:", "z:") and arg[2] in "/\\":
        return arg[2:].replace("\\", "/")
    return arg


def run(command):
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def certificates():
    global _certificates
    with _lock:
        if _certificates:
            return _certificates
        d = tempfile.mkdtemp(prefix="emailclient-certs-")
        os.chmod(d, 0o755)
        ext = os.path.join(d, "server.ext")
        with open(ext, "w") as f:
            f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                    "keyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n")
        ca, ca_key, csr = (os.path.join(d, n) for n in ("ca.pem", "ca.key", "server.csr"))
        ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
        run(["openssl", "req", "-x509", *ec, "-keyout", ca_key, "-out", ca, "-days", "2",
             "-subj", "/CN=emailClient Test CA", "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign"])
        run(["openssl", "req", *ec, "-keyout", os.path.join(d, "server.key"), "-out", csr,
             "-subj", "/CN=localhost"])
        signed = ["openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key,
                  "-CAcreateserial", "-days", "2", "-extfile", ext]
        run(signed + ["-out", os.path.join(d, "server.pem")])
        with open(ext, "w") as f:
            f.write("subjectAltName=DNS:other.test\n")
        run(signed + ["-out", os.path.join(d, "other.pem")])
        for name in os.listdir(d):
            os.chmod(os.path.join(d, name), 0o644)
        _certificates = d
        return d


def serve(conn):
    with conn:
        reader = conn.makefile("rb")
        args = []
        while True:
            line = reader.readline()
            if not line or line in (b"\n", b"\r\n"):
                break
            args.append(line.decode("utf-8").rstrip("\r\n"))
        if args == ["certificates"]:
            conn.sendall((certificates() + "\n").encode())
            return
        out = tempfile.mkdtemp(prefix="emailclient-smtp-")
        os.chmod(out, 0o755)
        try:
            with open(os.path.join(out, "server.err"), "wb") as err:
                server = subprocess.Popen(
                    [sys.executable, os.path.join(HERE, "smtp_server.py"), "--out", out]
                    + [unix_path(a) for a in args],
                    stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=err)
            conn.sendall((out + "\n").encode())

            def forward():
                for line in server.stdout:
                    try:
                        conn.sendall(line)
                    except OSError:
                        return
            threading.Thread(target=forward, daemon=True).start()
            while reader.read(4096):
                pass
            server.stdin.close()
            try:
                server.wait(5)
            except subprocess.TimeoutExpired:
                server.kill()
                server.wait()
        finally:
            shutil.rmtree(out, ignore_errors=True)


def start(port_file, pid_file):
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    if os.fork() > 0:
        return
    os.setsid()
    signal.signal(signal.SIGTERM, on_term)
    devnull = os.open(os.devnull, os.O_RDWR)
    for fd in (0, 1, 2):
        os.dup2(devnull, fd)
    with open(pid_file + ".tmp", "w") as f:
        f.write("%d\n" % os.getpid())
    os.replace(pid_file + ".tmp", pid_file)
    with open(port_file + ".tmp", "w") as f:
        f.write("%d\n" % listener.getsockname()[1])
    os.chmod(port_file + ".tmp", 0o644)
    os.replace(port_file + ".tmp", port_file)
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


def stop(pid_file):
    try:
        with open(pid_file) as f:
            pid = int(f.read())
        os.kill(pid, signal.SIGTERM)
    except (OSError, ValueError):
        pass
    try:
        os.remove(pid_file)
    except OSError:
        pass


def on_term(*_):
    if _certificates:
        shutil.rmtree(_certificates, ignore_errors=True)
    os._exit(0)


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "--start":
        start(sys.argv[2], sys.argv[3])
    elif len(sys.argv) == 3 and sys.argv[1] == "--stop":
        stop(sys.argv[2])
    else:
        sys.exit(__doc__)
