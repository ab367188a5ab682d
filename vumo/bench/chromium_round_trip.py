#!/usr/bin/env python3
"""Round trips from Debian's Chromium to the browser host and to a plain C host.

Chromium runs headless with a private profile and an unpacked extension (fixed key, so a fixed
id) that sends the "version" request to both hosts, registered the same way, and posts its
timings to a collector on 127.0.0.1. The host runs on an empty private machine: production, no
signature waiver, so its answer shows that the caller check accepts the package's browser. With
--home-copy, Chromium is also started from a copy of its program in a user's folder; the host
must refuse that caller.

Prints the median round trip of each host and their ratio (the hosts take turns). With --timer
(vumo_version_bench), the extension also has that program, started by Chromium as a host of its
own, start both hosts itself in turns: the medians of their start to answer from the browser's
process tree, in production, without the browser's part of the round trip. The exit code says
only whether the hosts answered as they must (77: Chromium is not installed).
"""
import argparse
import http.server
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading

EXTENSION_ID = "kpmlhlfeijohfdcpbcikmjhlpbiiijok"
CHROMIUM_DIR = "/usr/lib/chromium"
VERSION_REPLY = {"error_code": 0, "response": {"version": "2.0"}}
REFUSED_REPLY = {"error_code": -29, "message": "Caller not supported"}
HERE = os.path.dirname(os.path.abspath(__file__))
TIMER_NAME = "com.zorvak.timer"


def start_collector():
    """A loopback server that keeps the first POST body."""
    received = {}
    done = threading.Event()

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_POST(self):
            length = int(self.headers.get("Content-Length", "0"))
            received["body"] = self.rfile.read(length)
            self.send_response(200)
            self.send_header("Access-Control-Allow-Origin", "*")
            self.end_headers()
            done.set()

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server, received, done


def write_manifest(folder, name, program):
    with open(os.path.join(folder, name + ".json"), "w") as f:
        json.dump({"name": name, "description": "round-trip benchmark host", "path": program,
                   "type": "stdio", "allowed_origins": ["chrome-extension://%s/" % EXTENSION_ID]}, f)


def run_extension(work, program, hosts, source, settings, env, timeout):
    """Starts Chromium (program) with a private profile, the hosts' manifests and the extension
    in `source` (manifest.json, worker.js; settings.js is written from `settings` plus the
    collector's address); returns what the extension posted."""
    server, received, done = start_collector()
    profile = tempfile.mkdtemp(prefix="profile-", dir=work)
    manifests = os.path.join(profile, "NativeMessagingHosts")
    os.makedirs(manifests)
    for name, path in hosts.items():
        write_manifest(manifests, name, path)
    extension = tempfile.mkdtemp(prefix="extension-", dir=work)
    for name in ("manifest.json", "worker.js"):
        shutil.copy(os.path.join(source, name), extension)
    with open(os.path.join(extension, "settings.js"), "w") as f:
        f.write("const settings = %s;\n" % json.dumps(
            dict(settings, collector="http://127.0.0.1:%d/result" % server.server_address[1])))
    command = [program, "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
               "--no-default-browser-check", "--user-data-dir=" + profile,
               "--load-extension=" + extension, "--disable-extensions-except=" + extension,
               "about:blank"]
    browser = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                               start_new_session=True)
    try:
        if not done.wait(timeout):
            raise RuntimeError("no result from the extension within %d s" % timeout)
    finally:
        try:
            os.killpg(browser.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        browser.wait()
        server.shutdown()
    result = json.loads(received["body"])
    if isinstance(result, dict) and "failure" in result:
        raise RuntimeError("the extension failed: " + result["failure"])
    return result


def run_chromium(work, program, hosts, runs, timeout, timer=None):
    """Starts Chromium (program) with the extension; returns the timings it posted. `timer`:
    the timer host's program, asked to start the first two hosts `runs` times each."""
    env = dict(os.environ)
    for name in ("ZORVAK_IMAGE_NAMES", "ZORVAK_VUMO_TEST_SIGNING"):
        env.pop(name, None)
    env["ZORVAK_MACHINE_ROOT"] = os.path.join(work, "machine")  # empty: production
    os.makedirs(env["ZORVAK_MACHINE_ROOT"], exist_ok=True)
    settings = {"hosts": list(hosts), "runs": runs}
    manifests = dict(hosts)
    if timer:
        manifests[TIMER_NAME] = timer
        settings["timer"] = {"name": TIMER_NAME, "request": {"runs": runs, "hosts": list(hosts.values())[:2]}}
    return run_extension(work, program, manifests, os.path.join(HERE, "chromium"), settings, env, timeout)


def home_copy(work):
    """Chromium's program in a folder of the user, beside links to its resources."""
    folder = os.path.join(work, "home", "user", "chromium")
    os.makedirs(folder)
    for name in os.listdir(CHROMIUM_DIR):
        if name != "chromium":
            os.symlink(os.path.join(CHROMIUM_DIR, name), os.path.join(folder, name))
    copy = os.path.join(folder, "chromium")
    try:
        os.link(os.path.join(CHROMIUM_DIR, "chromium"), copy)  # the very same file, elsewhere
    except OSError:
        shutil.copy2(os.path.join(CHROMIUM_DIR, "chromium"), copy)
    return copy


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--vumo", required=True)
    parser.add_argument("--plain", required=True)
    parser.add_argument("--runs", type=int, default=20)
    parser.add_argument("--timeout", type=int, default=90)
    parser.add_argument("--home-copy", action="store_true")
    parser.add_argument("--timer", help="vumo_version_bench: also time both hosts' start to answer from Chromium's process tree")
    args = parser.parse_args()

    program = os.path.join(CHROMIUM_DIR, "chromium")
    if not os.path.exists(program):
        print("Debian's chromium is not installed: skipped")
        return 77

    ok = True
    with tempfile.TemporaryDirectory(prefix="vumo-chromium-") as work:
        hosts = {"com.zorvak.vumo": os.path.abspath(args.vumo), "com.zorvak.plain": os.path.abspath(args.plain)}
        timer = os.path.abspath(args.timer) if args.timer else None
        result = run_chromium(work, "/usr/bin/chromium", hosts, args.runs, args.timeout, timer)
        timed = result.pop(TIMER_NAME, None)
        medians = {}
        for name, runs in result.items():
            wrong = [r for r in runs if r["reply"] != VERSION_REPLY]
            if wrong:
                print("%s answered %s (%s)" % (name, wrong[0]["reply"], wrong[0]["error"]))
                ok = False
            medians[name] = statistics.median(r["ms"] for r in runs)
        print("round trips from Chromium: %d per host" % args.runs)
        print("vumo:       %8.2f ms (median)" % medians["com.zorvak.vumo"])
        print("plain C:    %8.2f ms (median)" % medians["com.zorvak.plain"])
        print("ratio:      %8.2f" % (medians["com.zorvak.vumo"] / medians["com.zorvak.plain"]))
        if timer:
            if not isinstance(timed, dict) or "failure" in timed or "host" not in timed:
                print("the timer host failed: %s" % (timed.get("failure") if isinstance(timed, dict) else timed))
                ok = False
            else:
                print("start to answer, started from Chromium's process tree: %d per host" % timed["runs"])
                print("vumo:       %8.2f ms (median)" % timed["host"])
                print("plain C:    %8.2f ms (median)" % timed["plain"])
                print("ratio:      %8.2f" % (timed["host"] / timed["plain"]))
        if ok:
            print("the host accepted Debian's Chromium in production")

        if args.home_copy:
            copy = home_copy(work)
            result = run_chromium(work, copy, {"com.zorvak.vumo": os.path.abspath(args.vumo)}, 1, args.timeout)
            replies = [r["reply"] for r in result["com.zorvak.vumo"]]
            if all(r == REFUSED_REPLY for r in replies):
                print("the host refused Chromium started from %s" % copy)
            else:
                print("a copy in the user's folder got %s" % replies)
                ok = False
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
