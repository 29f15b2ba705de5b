#!/usr/bin/env python3
"""Starts nginx on 127.0.0.1 for the demo and the tests, on a port nobody else can take meanwhile.

    start-nginx.py DIR TEMPLATE DOCROOT

DIR is nginx's prefix (conf/, logs/, tmp/ are made there), TEMPLATE a configuration in which
@LISTEN@ stands for the address to listen on, DOCROOT the folder the server's root location
serves. The port is chosen by binding a socket here, which stays bound (never listening) until
nginx serves: nginx binds the same port beside it (both allow address reuse, and only one of them
listens), while the system hands the port to no other program meanwhile. nginx runs in the
foreground of a session of its own, its process id in DIR/nginx.pid, its output in
DIR/logs/start.log.

nginx runs as one process, without separate worker processes: started by root, workers would
switch to an unprivileged user who may not enter the folders above DOCROOT (a clone in a home
folder of mode 0700), and every request would be refused; in a user namespace (the 32-bit test
run) they could not switch users at all. One process reads what its starter can read.

Before it ends, the script asks the server for a file with a fresh random content that it has
just written into DOCROOT and requires that very content back: a server that refuses its own files
(403) or another server on the port fails the start at once, with the server's answer and its
error log. On success prints the port and exits 0; nginx keeps running.
"""
import grp
import os
import pwd
import secrets
import signal
import socket
import subprocess
import sys
import time
import urllib.error
import urllib.request


def fail(message, log_dir=None):
    print("start-nginx: " + message, file=sys.stderr)
    if log_dir:
        for name in ("start.log", "error.log"):
            path = os.path.join(log_dir, name)
            if os.path.exists(path):
                with open(path, errors="replace") as f:
                    lines = f.readlines()[-20:]
                if lines:
                    print("--- %s (last lines)" % path, file=sys.stderr)
                    sys.stderr.writelines(lines)
    sys.exit(1)


def main():
    if len(sys.argv) != 4:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    prefix, template, docroot = (os.path.abspath(a) for a in sys.argv[1:])
    for sub in ("conf", "logs", "tmp"):
        os.makedirs(os.path.join(prefix, sub), exist_ok=True)
    logs = os.path.join(prefix, "logs")
    nginx = None
    for candidate in ("/usr/sbin/nginx", "/usr/bin/nginx"):
        if os.access(candidate, os.X_OK):
            nginx = candidate
            break
    if nginx is None:
        fail("nginx is not installed (scripts/setup.sh installs it)")

    reservation = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    reservation.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    reservation.bind(("127.0.0.1", 0))
    port = reservation.getsockname()[1]

    with open(template) as f:
        config = f.read()
    if "@LISTEN@" not in config:
        fail("%s has no @LISTEN@" % template)
    config = config.replace("@LISTEN@", "127.0.0.1:%d" % port)
    if os.geteuid() == 0:
        # Started by root, nginx would hand its temporary folders to an unprivileged user, who may
        # not exist here (a user namespace maps only root).
        config = "user %s %s;\n" % (pwd.getpwuid(os.geteuid()).pw_name, grp.getgrgid(os.getegid()).gr_name) + config
    conf_path = os.path.join(prefix, "conf", "nginx.conf")
    with open(conf_path, "w") as f:
        f.write(config)

    with open(os.path.join(logs, "start.log"), "ab") as out:
        server = subprocess.Popen(
            [nginx, "-p", prefix, "-c", conf_path, "-e", os.path.join(logs, "error.log"),
             "-g", "daemon off; master_process off;"],
            stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT, start_new_session=True)

    def stop():
        try:
            server.send_signal(signal.SIGQUIT)
            server.wait(timeout=5)
        except (subprocess.TimeoutExpired, ProcessLookupError):
            server.kill()

    token = secrets.token_hex(16)
    probe_name = ".start-nginx-probe"
    probe = os.path.join(docroot, probe_name)
    with open(probe, "w") as f:
        f.write(token)
    os.chmod(probe, 0o644)
    url = "http://127.0.0.1:%d/%s" % (port, probe_name)
    answer = None
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        if server.poll() is not None:
            fail("nginx ended at start (status %d)" % server.returncode, logs)
        try:
            with urllib.request.urlopen(url, timeout=5) as response:
                answer = (response.status, response.read().decode(errors="replace"))
            break
        except urllib.error.HTTPError as e:
            answer = (e.code, e.reason)
            break
        except (urllib.error.URLError, ConnectionError, socket.timeout):
            time.sleep(0.05)
    os.remove(probe)
    reservation.close()
    if answer is None:
        stop()
        fail("nginx did not answer on 127.0.0.1:%d" % port, logs)
    status, body = answer
    if status != 200:
        stop()
        fail("nginx refuses to serve its own files: %s gave %d %s (can it read %s?)" % (url, status, body, docroot),
             logs)
    if body != token:
        stop()
        fail("another server answers on 127.0.0.1:%d" % port, logs)
    print(port)


if __name__ == "__main__":
    main()
