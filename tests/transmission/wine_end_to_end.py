#!/usr/bin/env python3
"""emailClient.exe --transmit-now under Wine, checked from the Linux side.

  wine_end_to_end.py --program emailClient.exe --add-root add_root_certificate.exe
                     --peers FOLDER -- EMULATOR...

The Windows program packs a real machine folder and delivers over STARTTLS to
smtp_server.py (from FOLDER, with smtp_broker.py's test CA), which runs here
natively. The server's certificate is trusted only the way Windows trusts one:
its CA in the ROOT store of the Wine prefix, never through a CA file. First,
with the CA not yet in the store, the transmission must fail and deliver
nothing; then the CA goes into the store and the mail must arrive, its
attachment decoding to a sound ZIP of the folder's files.
EMULATOR is the command that runs a Windows program (cmake/wine-run.sh PREFIX).
"""

import argparse
import io
import os
import random
import shutil
import subprocess
import sys
import tempfile
import zipfile

RECIPIENT = "r0@example.com"
ATTACHMENT = "ACME Print - Line One.ezip"
failures = []


def check(condition, message):
    if not condition:
        failures.append(message)
        print("FAILED: " + message)
    return condition


def windows_path(path):
    return "Z:" + path.replace("/", "\\")


def decode_ezip(data):
    """The archive from the container: blocks of 101 bytes, each but the last
    followed by a copy of its first byte."""
    out = bytearray()
    for start in range(0, len(data), 102):
        chunk = data[start:start + 102]
        if len(chunk) == 102:
            if chunk[101] != chunk[0]:
                raise ValueError("no copy of the first byte after the block at %d" % start)
            chunk = chunk[:101]
        out += chunk
    return bytes(out)


def entry_name(info):
    """An entry's name as the archive writer's rule has it: UTF-8 where the
    flag says so, else the PC's ANSI code page (Wine's default locale, en-US:
    1252), which Python's zipfile has read as code page 437."""
    if info.flag_bits & 0x800:
        return info.filename
    return info.filename.encode("cp437").decode("cp1252")


def unescape(text):
    out, i = [], 0
    while i < len(text):
        if text[i] == "\\" and i + 1 < len(text):
            i += 1
            out.append({"n": "\n", "r": "\r"}.get(text[i], text[i]))
        else:
            out.append(text[i])
        i += 1
    return "".join(out)


def received(out_dir):
    """Each accepted message's fields as smtp_server.py read it."""
    mails, n = [], 1
    while os.path.exists(os.path.join(out_dir, "message-%d.txt" % n)):
        fields = {}
        with open(os.path.join(out_dir, "message-%d.txt" % n), encoding="utf-8") as f:
            for line in f.read().splitlines():
                key, _, value = line.partition("=")
                fields.setdefault(key, []).append(unescape(value))
        mails.append(fields)
        n += 1
    return mails


def run(command, what):
    env = {k: v for k, v in os.environ.items()
           if k not in ("SSL_CERT_FILE", "SSL_CERT_DIR") and not k.startswith("LC_")}
    env["LANG"] = "en_US.UTF-8"  # Wine's locale and with it the ANSI code page
    result = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, env=env, timeout=240)
    output = result.stdout.decode("utf-8", "replace")
    print("--- %s: exit %d\n%s" % (what, result.returncode, output))
    return result.returncode, output


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--add-root", required=True)
    parser.add_argument("--peers", required=True)
    parser.add_argument("emulator", nargs="+")
    args = parser.parse_args()
    sys.path.insert(0, args.peers)
    import smtp_broker

    base = tempfile.mkdtemp(prefix="emailclient-wine-e2e-")
    os.chmod(base, 0o755)  # Wine may run as another user
    certificates = smtp_broker.certificates()  # a fresh CA for this run
    server = None
    try:
        machine = os.path.join(base, "machine1")
        # The sub-folders make entry names that Windows spells with "\".
        rng = random.Random(10)
        files = {
            "machine1/params.ini": b"[p]\r\nx=1\r\n",
            "machine1/logs/run.log": bytes(rng.getrandbits(8) for _ in range(150000)),
            "machine1/logs/old/2025.log": b"exposure 1\r\nexposure 2\r\n" * 500,
            "machine1/logs/Grüße.log": b"a name beyond the ANSI code page's reach",
            "machine1/notes.txt": b"not matched by the filters",
        }
        for name, content in files.items():
            path = os.path.join(base, name)
            os.makedirs(os.path.dirname(path), mode=0o755, exist_ok=True)
            with open(path, "wb") as f:
                f.write(content)
        expected = {k: v for k, v in files.items() if not k.endswith(".txt")}
        data = os.path.join(base, "data")
        os.mkdir(data)
        os.chmod(data, 0o777)
        out = os.path.join(base, "server")
        os.mkdir(out)

        server_errors = open(os.path.join(base, "server.err"), "wb")
        server = subprocess.Popen(
            [sys.executable, os.path.join(args.peers, "smtp_server.py"), "--out", out,
             "--auth", "none", "--cert", os.path.join(certificates, "server.pem"),
             "--key", os.path.join(certificates, "server.key")],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=server_errors)
        port = int(server.stdout.readline())
        with open(os.path.join(data, "emailClient.ini"), "w", encoding="utf-8", newline="") as f:
            f.write("[GENERAL]\r\nCustomer Name=ACME Print\r\nSending Method=0\r\nClient Type=1\r\n"
                    "[CUSTOMER CONTACT]\r\nLocation=Town\r\nName=Ann\r\nEmail=ann@customer.example\r\n"
                    "[RECIPIENTS]\r\nAddress00 Active=1\r\nAddress00 Email=%s\r\n"
                    "[LINE 0]\r\nName=Line One\r\nActive=1\r\nSerial=S1\r\nUse Sub Folders=1\r\n"
                    "Folder_00=%s\r\n"
                    "[FILE FILTER]\r\nFilter 1 Active=1\r\nFilter 2 Active=1\r\n"
                    "[MACHINE ACCOUNT]\r\nHost=127.0.0.1\r\nPort=%d\r\nTLS=auto\r\n"
                    % (RECIPIENT, windows_path(machine), port))
        transmit = args.emulator + [args.program, "--data-dir", windows_path(data), "--transmit-now"]

        # The CA is not trusted yet: STARTTLS is tried and the handshake refused.
        code, output = run(transmit, "transmission, CA not in the ROOT store")
        check(code == 1, "without the CA in the ROOT store the run must fail with 1, not %d" % code)
        check("An Error occured while sending Email to " + RECIPIENT in output,
              "the failure is reported for the recipient")
        check("The certificate of the mail server 127.0.0.1 was not accepted" in output,
              "the certificate is named as the reason")
        check(received(out) == [], "nothing may arrive without a trusted certificate")
        with open(os.path.join(out, "session-1.log"), encoding="utf-8") as f:
            check("STARTTLS" in f.read().splitlines(), "the client asked for STARTTLS")
        check(not os.path.exists(os.path.join(data, "emailClient.ini")),
              "the plain settings were taken in")

        code, output = run(args.emulator + [args.add_root,
                                            windows_path(os.path.join(certificates, "ca.pem"))],
                           "CA into the ROOT store")
        if not check(code == 0, "the test CA could not be added to the ROOT store"):
            return 1

        code, output = run(transmit, "transmission, CA in the ROOT store")
        check(code == 0, "with the CA in the ROOT store the run must succeed, not exit %d" % code)
        check("Successfully send Data to " + RECIPIENT in output, "the delivery is reported")
        mails = received(out)
        to = sorted(m["to-address"][0] for m in mails)
        check(len(to) == 2 and RECIPIENT in to and len(set(to)) == 2,
              "one mail to the recipient and one to the status server: %s" % to)
        for mail in mails:
            check(mail["tls"] == ["1"], "the mail went over TLS")
            check(mail["subject"] == ["Line One"], "the line's name is the subject")
            check(mail["part-filename"][1:] == [ATTACHMENT], "the attachment's name")
            with open(mail["part-file"][0], "rb") as f:
                archive = decode_ezip(f.read())
            with zipfile.ZipFile(io.BytesIO(archive)) as z:
                check(z.testzip() is None, "every entry of the ZIP is sound")
                names = [entry_name(i) for i in z.infolist() if not i.filename.endswith("/")]
                check(not any("\\" in i.filename for i in z.infolist()),
                      "entry names use '/', never '\\': %s" % names)
                check(sorted(names) == sorted(expected),
                      "the filtered files of the folder and its sub-folders: %s" % names)
                for info in z.infolist():
                    name = entry_name(info)
                    if name in expected:
                        check(z.read(info) == expected[name], "%s arrives unchanged" % name)
        check(os.path.exists(os.path.join(data, "emailClient.eIni")), "the settings are kept")
    finally:
        if server:
            server.stdin.close()
            try:
                server.wait(10)
            except subprocess.TimeoutExpired:
                server.kill()
            server_errors.close()
            if failures:  # the refused handshake of the first run is logged there too
                with open(os.path.join(base, "server.err"), encoding="utf-8",
                          errors="replace") as f:
                    print("--- the server's log\n" + f.read())
        shutil.rmtree(base, ignore_errors=True)
        shutil.rmtree(certificates, ignore_errors=True)
    print("%d failure(s)" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
