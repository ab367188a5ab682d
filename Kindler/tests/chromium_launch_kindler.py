#!/usr/bin/env python3
"""A web page's "launchKindler" from Debian's Chromium, end to end.

Chromium runs headless with the browser host's test extension (fixed key) and sends
"launchKindler" with the arguments of the wizard's test mode. The host, installed in a folder
with the wizard in KindlerUnified/ beside it, runs on a private production machine whose
registry names the CA files of the activation service; the service is a TLS server on
127.0.0.1. Once with the service up (reply error_code 0), once with it down (-1).

Exit code 0 when both replies are as they must be, 1 otherwise, 77 when Chromium is missing.
"""
import argparse
import http.server
import json
import os
import shutil
import ssl
import subprocess
import sys
import tempfile
import threading

HERE = os.path.dirname(os.path.abspath(__file__))


def openssl(*args):
    subprocess.run(["openssl"] + list(args), check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_pki(folder):
    """A CA and a localhost server certificate; the CA also as DER."""
    os.makedirs(folder)
    ca_key, ca_pem = os.path.join(folder, "ca.key"), os.path.join(folder, "ca.pem")
    key, csr, pem = (os.path.join(folder, n) for n in ("server.key", "server.csr", "server.pem"))
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key, "-out", ca_pem, "-days", "2",
            "-subj", "/CN=Activation Test CA", "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr, "-subj", "/CN=localhost")
    ext = os.path.join(folder, "ext.cnf")
    with open(ext, "w") as f:
        f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\n")
    openssl("x509", "-req", "-in", csr, "-CA", ca_pem, "-CAkey", ca_key, "-CAcreateserial", "-out", pem,
            "-days", "2", "-extfile", ext)
    der = os.path.join(folder, "ca.der")
    openssl("x509", "-in", ca_pem, "-outform", "DER", "-out", der)
    return der, key, pem


def start_service(key, pem):
    """The activation service: every POST gets a token."""
    bodies = []

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_POST(self):
            bodies.append(self.rfile.read(int(self.headers.get("Content-Length", "0"))).decode())
            body = b"[RESULT]\r\nSTATUS=OK\r\nTOKEN=T0K3N\r\n"
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(pem, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server, bodies


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--vumo", required=True)
    parser.add_argument("--kindler", required=True)
    parser.add_argument("--zreg", required=True)
    parser.add_argument("--timeout", type=int, default=90)
    args = parser.parse_args()
    if not os.path.exists("/usr/lib/chromium/chromium"):
        print("Chromium is not installed")
        return 77

    sys.path.insert(0, os.path.join(HERE, "..", "..", "vumo", "bench"))
    import chromium_round_trip as harness

    work = tempfile.mkdtemp(prefix="launch-kindler-")
    try:
        # The test extension: the harness's manifest (its fixed key) with our worker.
        extension_source = os.path.join(work, "source")
        os.makedirs(os.path.join(extension_source, "chromium"))
        shutil.copy(os.path.join(harness.HERE, "chromium", "manifest.json"), os.path.join(extension_source, "chromium"))
        shutil.copy(os.path.join(HERE, "chromium", "worker.js"), os.path.join(extension_source, "chromium"))
        harness.HERE = extension_source

        suite = os.path.join(work, "suite")
        os.makedirs(os.path.join(suite, "KindlerUnified"))
        host = os.path.join(suite, "vumo")
        shutil.copy2(args.vumo, host)
        # its operations library lies beside it, as installed
        shutil.copy2(os.path.join(os.path.dirname(os.path.abspath(args.vumo)), "libvumo_operations.so"), suite)
        shutil.copy2(args.kindler, os.path.join(suite, "KindlerUnified", "Kindler"))
        os.environ["LD_LIBRARY_PATH"] = os.path.dirname(os.path.abspath(args.vumo))

        der, key, pem = make_pki(os.path.join(work, "pki"))
        cas = os.path.join(work, "ca")
        os.makedirs(cas)
        shutil.copy(der, os.path.join(cas, "ca.cer"))
        shutil.copy(der, os.path.join(cas, "ca2.cer"))
        machine = os.path.join(work, "machine")
        os.makedirs(machine)
        env = dict(os.environ, ZORVAK_MACHINE_ROOT=machine)
        for key_path, name, value in ((r"HKLM\Software\Zorvak", "CommonRoot", cas),
                                      (r"HKLM\Software\Zorvak\KRN", "System", "prod")):
            subprocess.run([args.zreg, "add", key_path, "/v", name, "/t", "REG_SZ", "/d", value, "/f"], env=env,
                           check=True, stdout=subprocess.DEVNULL)

        service, bodies = start_service(key, pem)
        port = service.server_address[1]
        os.environ["KINDLER_TEST_ENDPOINTS"] = "prod=https://localhost:%d/activation" % port
        failures = []

        def launch(expected, label):
            result = harness_run(harness, work, host)
            reply = result.get("com.zorvak.kindler_launch", {}).get("reply")
            print("%s: %s" % (label, json.dumps(reply)))
            if reply != expected:
                failures.append("%s: %r" % (label, result))

        launch({"error_code": 0}, "service up")
        if bodies != ["Event=getToken&cardid=999999999999&url="]:
            failures.append("service saw %r" % bodies)
        service.shutdown()
        service.server_close()
        launch({"error_code": -1}, "service down")
        for f in failures:
            print("FAILED " + f)
        return 1 if failures else 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


def harness_run(harness, work, host):
    """One Chromium run whose extension sends "launchKindler" to the host."""
    return harness.run_chromium(work, "/usr/lib/chromium/chromium", {"com.zorvak.kindler_launch": host}, 1, 90)


if __name__ == "__main__":
    sys.exit(main())
