"""A private certificate authority for tests, made with openssl: a CA and a
server certificate signed by it for one host name (also used for addresses:
Wine's WinINet matches the host string against the DNS names)."""
import os
import subprocess


def _openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.PIPE)


def make_ca(folder, name="Korvel Test CA"):
    """Writes ca.pem and ca.key into folder; returns the paths."""
    os.makedirs(folder, exist_ok=True)
    _openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
             "-subj", f"/CN={name}", "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=folder)
    return os.path.join(folder, "ca.pem"), os.path.join(folder, "ca.key")


def make_server_cert(folder, ca_folder, host):
    """Writes server.pem and server.key for host, signed by the CA in ca_folder;
    returns the paths."""
    os.makedirs(folder, exist_ok=True)
    _openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "server.key", "-out", "server.csr",
             "-subj", f"/CN={host}", cwd=folder)
    with open(os.path.join(folder, "ext.cnf"), "w") as f:
        f.write(f"subjectAltName=DNS:{host},IP:{host}\nextendedKeyUsage=serverAuth\n"
                "basicConstraints=CA:FALSE\n")
    _openssl("x509", "-req", "-in", "server.csr", "-CA", os.path.join(ca_folder, "ca.pem"),
             "-CAkey", os.path.join(ca_folder, "ca.key"), "-CAcreateserial", "-out", "server.pem", "-days", "2",
             "-extfile", "ext.cnf", cwd=folder)
    return os.path.join(folder, "server.pem"), os.path.join(folder, "server.key")
