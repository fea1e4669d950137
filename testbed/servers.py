"""The server's programs of a testbed run (Apache httpd, the sinks, tinyproxy) and the long-running
processes of a run, each started in its namespace and stopped by its own id."""
import os
import signal
import subprocess
import sys
import time

from plan import BULK_BYTES, LAN_NET, PROXY_PORT, SERVER, SERVER6, SERVER_PAGES

HERE = os.path.dirname(os.path.abspath(__file__))


def apache_config(root, ipv6):
    modules = "/usr/lib/apache2/modules"
    return "\n".join([
        'ServerRoot "%s"' % root,
        "ServerName %s" % SERVER,
        "Listen %s:80" % SERVER] + (["Listen [%s]:80" % SERVER6] if ipv6 else []) + [
        "LoadModule mpm_event_module %s/mod_mpm_event.so" % modules,
        "LoadModule authz_core_module %s/mod_authz_core.so" % modules,
        '<Directory "%s/htdocs">' % root,
        "  Require all granted",
        "</Directory>",
        'PidFile "%s/httpd.pid"' % root,
        'DefaultRuntimeDir "%s"' % root,
        "Mutex file:%s default" % root,
        'ErrorLog "%s/error.log"' % root,
        'DocumentRoot "%s/htdocs"' % root,
        "HostnameLookups Off",
        'LogFormat "%h %l %u %t \\"%r\\" %>s %b \\"%{Referer}i\\" \\"%{User-Agent}i\\"" combined',
        'CustomLog "%s/access.log" combined' % root,
        "User nobody",
        "Group nogroup",
        ""])


def tinyproxy_config(root):
    return "\n".join([
        "User nobody", "Group nogroup", "Port %d" % PROXY_PORT, "Timeout 30",
        'LogFile "%s/tinyproxy.log"' % root, 'PidFile "%s/tinyproxy.pid"' % root, "LogLevel Warning",
        "MaxClients 50", "Allow 198.19.0.0/24", "Allow " + LAN_NET, "ViaProxyName \"proxy\"", ""])


def listening(net, node, port):
    out = subprocess.run(["ip", "netns", "exec", net.ns(node), "ss", "-Hltn"], capture_output=True,
                         text=True).stdout
    return any(line.split()[3].endswith(":%d" % port) for line in out.splitlines() if len(line.split()) > 3)


def capturing_sockets(net, node):
    """The packet sockets of node's namespace that take frames: bound to a protocol and running. A
    watch's socket is bound to none until its filter and ring are set, so it counts once it captures."""
    out = subprocess.run(["ip", "netns", "exec", net.ns(node), "cat", "/proc/net/packet"], capture_output=True,
                         text=True).stdout
    fields = [line.split() for line in out.splitlines()[1:]]
    return sum(1 for f in fields if len(f) > 5 and f[3] != "0000" and f[5] == "1")


def wait_for(condition, what, seconds=20):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return
        time.sleep(0.05)
    raise RuntimeError("%s within %d s" % (what, seconds))


class Processes:
    """The long-running programs of a run, each started in a namespace and stopped by its own id."""

    def __init__(self):
        self.running = []

    def start(self, net, node, argv, err_path, stdout=None):
        """Standard error (and standard output unless given: a path or PIPE) goes to err_path."""
        err = open(err_path, "wb")
        out = open(stdout, "wb") if isinstance(stdout, str) else None
        proc = subprocess.Popen(["ip", "netns", "exec", net.ns(node)] + argv, stdin=subprocess.DEVNULL,
                                stdout=out or (stdout if stdout is not None else err), stderr=err)
        if out:
            out.close()
        proc.log = err
        self.running.append(proc)
        return proc

    def stop(self, proc, seconds=10):
        if proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
            try:
                proc.wait(seconds)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        proc.log.close()
        if proc in self.running:
            self.running.remove(proc)
        return proc.returncode

    def stop_all(self):
        for proc in list(reversed(self.running)):
            self.stop(proc, 5)


def start_servers(procs, net, work):
    """Apache httpd with its pages and the sinks on the server, and tinyproxy on the proxy where the
    network has one, their files in work; returns Apache's process and folder once all of them listen."""
    www = os.path.join(work, "apache")
    os.makedirs(os.path.join(www, "htdocs"))
    with open(os.path.join(www, "httpd.conf"), "w") as f:
        f.write(apache_config(www, net.nodes["server"]["ipv6"]))
    for k in range(1, SERVER_PAGES + 1):
        with open(os.path.join(www, "htdocs", "page%d.html" % k), "w") as f:
            f.write("<p>page %d</p>\n" % k * (20 * k))
    with open(os.path.join(www, "htdocs", "index.html"), "w") as f:
        f.write("<p>index</p>\n")
    with open(os.path.join(www, "htdocs", "bulk.bin"), "wb") as f:
        f.truncate(BULK_BYTES)
    apache = procs.start(net, "server", ["/usr/sbin/apache2", "-d", www, "-f", www + "/httpd.conf",
                                         "-DFOREGROUND"], os.path.join(work, "httpd.out"))
    procs.start(net, "server", [sys.executable, os.path.join(HERE, "sink.py"), SERVER] +
                ([SERVER6] if net.nodes["server"]["ipv6"] else []), os.path.join(work, "sink.out"))
    wait_for(lambda: listening(net, "server", 80) and listening(net, "server", 9000),
             "Apache and the sinks listening")
    if net.proxy:
        proxy_dir = os.path.join(work, "tinyproxy")
        os.makedirs(proxy_dir)
        os.chmod(proxy_dir, 0o777)
        with open(os.path.join(proxy_dir, "tinyproxy.conf"), "w") as f:
            f.write(tinyproxy_config(proxy_dir))
        procs.start(net, "proxy", ["tinyproxy", "-d", "-c", proxy_dir + "/tinyproxy.conf"],
                    os.path.join(work, "tinyproxy.out"))
        wait_for(lambda: listening(net, "proxy", PROXY_PORT), "tinyproxy listening")
    return apache, www
