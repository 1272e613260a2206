"""A private PostgreSQL server for the tests: Debian's postgresql binaries, a
cluster in a temporary folder, a loopback port; stopped and removed after."""
import glob
import os
import pwd
import shutil
import subprocess
import tempfile

from inboxserver import free_port, wait_for_port


def _bindir():
    found = sorted(glob.glob("/usr/lib/postgresql/*/bin/initdb"))
    if not found:
        raise RuntimeError("PostgreSQL is not installed (scripts/setup installs it)")
    return os.path.dirname(found[-1])


class PostgresServer:
    def __init__(self):
        self.bindir = _bindir()
        self.root = tempfile.mkdtemp(prefix="inbox-pg-")
        self.data = os.path.join(self.root, "cluster")
        self.port = free_port()
        self.user = None
        # PostgreSQL refuses to run as root: the cluster then belongs to "postgres".
        if os.geteuid() == 0:
            self.user = "postgres"
            account = pwd.getpwnam(self.user)
            os.chown(self.root, account.pw_uid, account.pw_gid)
        os.chmod(self.root, 0o755)

    def _run(self, *args, **kwargs):
        cmd = list(args)
        if self.user:
            cmd = ["runuser", "-u", self.user, "--", *cmd]
        return subprocess.run(cmd, check=True, stdin=subprocess.DEVNULL, capture_output=True, timeout=120, **kwargs)

    def start(self):
        self._run(os.path.join(self.bindir, "initdb"), "-D", self.data, "-U", "inbox", "--auth=trust",
                  "--encoding=UTF8", "--locale=C")
        return self.start_again()

    def start_again(self):
        """Starts the server on its cluster (after halt())."""
        self._run(os.path.join(self.bindir, "pg_ctl"), "-D", self.data, "-l", os.path.join(self.root, "log"),
                  "-w", "-t", "60",
                  "-o", f"-c listen_addresses=127.0.0.1 -p {self.port} -c unix_socket_directories='{self.root}' "
                        "-c fsync=on -c max_connections=200", "start")
        wait_for_port("127.0.0.1", self.port)
        return self

    def create_database(self, name):
        self._run(os.path.join(self.bindir, "createdb"), "-h", "127.0.0.1", "-p", str(self.port), "-U", "inbox",
                  name)
        return self.url(name)

    def url(self, name):
        return f"postgresql://inbox@127.0.0.1:{self.port}/{name}"

    def halt(self):
        """Stops the server at once, as a crash would; the cluster stays."""
        self._run(os.path.join(self.bindir, "pg_ctl"), "-D", self.data, "-m", "immediate", "-w", "stop")

    def processes(self):
        """The server's processes: the postmaster and its children."""
        with open(os.path.join(self.data, "postmaster.pid")) as f:
            postmaster = int(f.readline())
        found = [postmaster]
        for entry in os.listdir("/proc"):
            try:
                with open(f"/proc/{entry}/stat") as f:
                    if int(f.read().rsplit(")", 1)[1].split()[1]) == postmaster:
                        found.append(int(entry))
            except (ValueError, OSError, IndexError):
                pass
        return found

    def signal(self, number):
        for pid in self.processes():
            try:
                os.kill(pid, number)
            except ProcessLookupError:
                pass

    def stop(self):
        try:
            self._run(os.path.join(self.bindir, "pg_ctl"), "-D", self.data, "-m", "fast", "-w", "stop")
        finally:
            shutil.rmtree(self.root, ignore_errors=True)
