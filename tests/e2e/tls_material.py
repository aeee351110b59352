"""Certificates for the TLS tests, made with the openssl command line at test time."""

import pathlib
import subprocess


def make_pfx(folder, name, password="secret", common_name="mail.example.test", legacy=False):
    """Writes NAME.key, NAME.crt and NAME.pfx (PKCS#12 with the key) into folder; returns the
    .pfx path. legacy=True writes the RC2/3DES encryption older systems export."""
    folder = pathlib.Path(folder)
    key, crt, pfx = folder / f"{name}.key", folder / f"{name}.crt", folder / f"{name}.pfx"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                    "-nodes", "-keyout", str(key), "-out", str(crt), "-days", "2",
                    "-subj", f"/CN={common_name}"], check=True, capture_output=True)
    export = ["openssl", "pkcs12", "-export", "-inkey", str(key), "-in", str(crt), "-out", str(pfx),
              "-passout", f"pass:{password}"]
    if legacy:
        export.append("-legacy")
    subprocess.run(export, check=True, capture_output=True)
    return pfx
