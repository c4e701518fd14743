"""A throwaway certificate authority and a node certificate for an IP address, made
with openssl, for the tests and the demo. The client trusts the CA through SSL_CERT_FILE."""
import os
import subprocess


def make_node_certificate(folder, ip):
    """Writes ca.pem, node.pem and node.key into folder; returns their paths."""
    paths = {name: os.path.join(folder, name) for name in ("ca.pem", "ca.key", "node.pem", "node.key",
                                                           "node.csr", "node.ext")}

    def openssl(*args):
        subprocess.run(["openssl", *args], check=True, capture_output=True)

    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]
    openssl("req", "-x509", *ec, "-keyout", paths["ca.key"], "-out", paths["ca.pem"], "-days", "2",
            "-subj", "/CN=varux throwaway CA", "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign")
    openssl("req", *ec, "-keyout", paths["node.key"], "-out", paths["node.csr"], "-subj", "/CN=varux-node")
    with open(paths["node.ext"], "w") as f:
        f.write(f"subjectAltName=IP:{ip}\nextendedKeyUsage=serverAuth\n")
    openssl("x509", "-req", "-in", paths["node.csr"], "-CA", paths["ca.pem"], "-CAkey", paths["ca.key"],
            "-CAcreateserial", "-out", paths["node.pem"], "-days", "2", "-extfile", paths["node.ext"])
    os.chmod(paths["node.key"], 0o600)
    return paths["ca.pem"], paths["node.pem"], paths["node.key"]
