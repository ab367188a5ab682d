#!/usr/bin/env python3
"""Debian's Chromium, headless with a private profile and the card test extension, opens a test
page served on 127.0.0.1 that plays the service's page: it sends the requests of a plan (a JSON
list read from --plan; a list inside it is a burst, sent at once) through the extension to the
browser host and posts the answers back.
The answers are printed as one JSON list. The host runs in the environment of this script (the
private machine and card world of the calling test). Exit 77: Chromium is not installed."""
import argparse
import http.server
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading

EXTENSION_ID = "kpmlhlfeijohfdcpbcikmjhlpbiiijok"
HERE = os.path.dirname(os.path.abspath(__file__))
CHROMIUM = "/usr/bin/chromium"


def serve(plan):
    received = {}
    done = threading.Event()
    with open(os.path.join(HERE, "page.html"), "rb") as f:
        page = f.read()

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            body = page if self.path.startswith("/page") else json.dumps(plan).encode()
            self.send_response(200)
            self.send_header("Content-Type", "text/html" if self.path.startswith("/page") else "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def do_POST(self):
            length = int(self.headers.get("Content-Length", "0"))
            received["body"] = self.rfile.read(length)
            self.send_response(200)
            self.end_headers()
            done.set()

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server, received, done


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--vumo", required=True)
    parser.add_argument("--plan", required=True)
    parser.add_argument("--timeout", type=int, default=120)
    args = parser.parse_args()
    if not os.path.exists(CHROMIUM):
        print("Debian's chromium is not installed: skipped", file=sys.stderr)
        return 77
    with open(args.plan) as f:
        plan = json.load(f)
    server, received, done = serve(plan)
    with tempfile.TemporaryDirectory(prefix="vumo-page-") as work:
        profile = os.path.join(work, "profile")
        manifests = os.path.join(profile, "NativeMessagingHosts")
        os.makedirs(manifests)
        with open(os.path.join(manifests, "com.zorvak.vumo.json"), "w") as f:
            json.dump({"name": "com.zorvak.vumo", "description": "Zorvak browser host", "path": os.path.abspath(args.vumo),
                       "type": "stdio", "allowed_origins": ["chrome-extension://%s/" % EXTENSION_ID]}, f)
        extension = os.path.join(work, "extension")
        os.makedirs(extension)
        for name in ("manifest.json", "worker.js"):
            shutil.copy(os.path.join(HERE, name), extension)
        env = dict(os.environ)
        for name in ("ZORVAK_IMAGE_NAMES",):
            env.pop(name, None)
        url = "http://127.0.0.1:%d/page.html" % server.server_address[1]
        command = [CHROMIUM, "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
                   "--no-default-browser-check", "--user-data-dir=" + profile,
                   "--load-extension=" + extension, "--disable-extensions-except=" + extension, url]
        browser = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                   start_new_session=True)
        try:
            if not done.wait(args.timeout):
                print("no answer from the page within %d s" % args.timeout, file=sys.stderr)
                return 1
        finally:
            try:
                os.killpg(browser.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            browser.wait()
            server.shutdown()
    print(received["body"].decode())
    return 0


if __name__ == "__main__":
    sys.exit(main())
