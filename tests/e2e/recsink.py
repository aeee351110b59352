#!/usr/bin/python3
"""A recording SMTP sink (aiosmtpd) with STARTTLS and AUTH: for each message it writes N.eml
(the bytes as received, transmission dots removed) and then N.json (envelope, TLS, login).
The .json file appears last, so readers poll for it.

recsink.py HOST PORT OUTDIR [--cert C --key K] [--user U:P]... [--reject-rcpt ADDR="550 5.1.1 no"]..."""
import argparse
import asyncio
import json
import os
import ssl
import time

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, LoginPassword

ap = argparse.ArgumentParser()
ap.add_argument("host")
ap.add_argument("port", type=int)
ap.add_argument("outdir")
ap.add_argument("--cert")
ap.add_argument("--key")
ap.add_argument("--user", action="append", default=[])
ap.add_argument("--reject-rcpt", action="append", default=[])
a = ap.parse_args()
os.makedirs(a.outdir, exist_ok=True)
USERS = dict(u.split(":", 1) for u in a.user)
REJECT = {k.lower(): v for k, v in (r.split("=", 1) for r in a.reject_rcpt)}


class Handler:
    n = 0

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address.lower() in REJECT:
            return REJECT[address.lower()]
        envelope.rcpt_tos.append(address)
        envelope.rcpt_options.append(rcpt_options)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        Handler.n += 1
        base = os.path.join(a.outdir, "%d-%06d" % (os.getpid(), Handler.n))
        with open(base + ".eml", "wb") as f:
            f.write(envelope.original_content)
        meta = dict(peer=list(session.peer), helo=session.host_name, mail_from=envelope.mail_from,
                    rcpt_tos=envelope.rcpt_tos, tls=session.ssl is not None,
                    auth=(getattr(session.auth_data, "login", b"") or b"").decode() or None, time=time.time())
        with open(base + ".json.tmp", "w") as f:
            json.dump(meta, f)
        os.rename(base + ".json.tmp", base + ".json")
        return "250 2.0.0 OK queued as %d" % Handler.n


def authenticator(server, session, envelope, mechanism, data):
    ok = isinstance(data, LoginPassword) and USERS.get(data.login.decode()) == data.password.decode()
    return AuthResult(success=ok, auth_data=data)


ctx = None
if a.cert:
    ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ctx.load_cert_chain(a.cert, a.key)
smtp_kw = dict(auth_require_tls=False, authenticator=authenticator if USERS else None,
               auth_exclude_mechanism=[] if USERS else ["PLAIN", "LOGIN", "CRAM-MD5"])
if ctx:
    smtp_kw["tls_context"] = ctx
c = Controller(Handler(), hostname=a.host, port=a.port, server_hostname="sink.test", ready_timeout=10, **smtp_kw)
c.start()
print("recsink on %s:%d -> %s" % (a.host, a.port, a.outdir), flush=True)
try:
    asyncio.new_event_loop().run_until_complete(asyncio.Event().wait())
finally:
    c.stop()
