#!/usr/bin/python3
"""Real SMTP servers on loopback for the e-mail sender's tests (aiosmtpd).

Run with Debian's own interpreter (/usr/bin/python3), which has aiosmtpd:

    smtp_server.py --log FILE --cert CERT --key KEY --wrong-cert CERT --wrong-key KEY

Starts every listener below on a free port, prints one JSON line
{"name": port, ...} on standard output once all listen, and serves until
standard input closes (so a test that dies takes its servers with it).

Listeners:
  plain      127.0.0.1  no TLS; AUTH allowed in the clear (a "local" server)
  remote     127.0.0.2  the same on another loopback address, which the
                        sender must treat as a remote machine
  starttls   127.0.0.1  STARTTLS required before anything else; certificate
                        for localhost, 127.0.0.1 and ::1
  ssl        127.0.0.1  TLS from the first byte, the same certificate
  wronghost  127.0.0.1  TLS from the first byte, a certificate for
                        mail.example.invalid only
  busy       127.0.0.1  greets with 554 and closes

Accounts: "ann@example.test" with password "s3cret pass".
Refusals: sender "refused@..." (550 at MAIL), recipients "@reject.invalid"
(550 at RCPT), sender "nodata@..." (554 after the message).

Every accepted message and every AUTH attempt is appended to the log as one
JSON line, written before the server answers, so the client's success
means the line is there:
  {"event": "message", "server", "ehlo", "tls", "auth", "mail_from",
   "rcpt_tos", "data" (base64 of the message as received)}
  {"event": "auth", "server", "tls", "mechanism", "login", "password", "ok"}
"""

import argparse
import asyncio
import base64
import json
import ssl
import sys
import threading

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword

USER = b"ann@example.test"
PASSWORD = b"s3cret pass"


class Log:
    def __init__(self, path):
        self.path = path
        self.lock = threading.Lock()

    def write(self, record):
        with self.lock, open(self.path, "a", encoding="utf-8") as f:
            f.write(json.dumps(record) + "\n")
            f.flush()


def is_tls(server):
    transport = server.transport
    return transport is not None and transport.get_extra_info("ssl_object") is not None


class Recorder:
    def __init__(self, name, log):
        self.name = name
        self.log = log

    async def handle_MAIL(self, server, session, envelope, address, mail_options):
        if address.startswith("refused@"):
            return "550 5.7.1 sender refused"
        envelope.mail_from = address
        envelope.mail_options.extend(mail_options)
        return "250 OK"

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address.endswith("@reject.invalid"):
            return "550 5.1.1 mailbox unavailable"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        if envelope.mail_from.startswith("nodata@"):
            return "554 5.6.0 message refused"
        auth = session.auth_data.login.decode() if isinstance(session.auth_data, LoginPassword) else None
        self.log.write({
            "event": "message",
            "server": self.name,
            "ehlo": session.host_name,
            "tls": is_tls(server),
            "auth": auth,
            "mail_from": envelope.mail_from,
            "rcpt_tos": envelope.rcpt_tos,
            "data": base64.b64encode(envelope.content).decode(),
        })
        return "250 2.0.0 queued"


def authenticator(name, log):
    def check(server, session, envelope, mechanism, auth_data):
        ok = isinstance(auth_data, LoginPassword) and auth_data.login == USER and auth_data.password == PASSWORD
        log.write({
            "event": "auth",
            "server": name,
            "tls": is_tls(server),
            "mechanism": mechanism,
            "login": auth_data.login.decode(errors="replace") if isinstance(auth_data, LoginPassword) else None,
            "password": auth_data.password.decode(errors="replace") if isinstance(auth_data, LoginPassword) else None,
            "ok": ok,
        })
        if ok:
            return AuthResult(success=True, auth_data=auth_data)
        # handled=False lets aiosmtpd send its own 535; a handled failure
        # would leave the client waiting.
        return AuthResult(success=False, handled=False)
    return check


def server_context(cert, key):
    ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ctx.load_cert_chain(cert, key)
    return ctx


async def busy(reader, writer):
    writer.write(b"554 5.3.2 Service not available\r\n")
    await writer.drain()
    writer.close()


async def main(args, stop):
    loop = asyncio.get_running_loop()
    log = Log(args.log)
    good = server_context(args.cert, args.key)
    wrong = server_context(args.wrong_cert, args.wrong_key)

    def factory(name, **kw):
        return lambda: SMTP(Recorder(name, log), hostname="mail.test", loop=loop,
                            authenticator=authenticator(name, log), **kw)

    listeners = {
        "plain": ("127.0.0.1", factory("plain", auth_require_tls=False), None),
        "remote": ("127.0.0.2", factory("remote", auth_require_tls=False), None),
        "starttls": ("127.0.0.1", factory("starttls", tls_context=good, require_starttls=True,
                                          auth_require_tls=True), None),
        "ssl": ("127.0.0.1", factory("ssl", auth_require_tls=False), good),
        "wronghost": ("127.0.0.1", factory("wronghost", auth_require_tls=False), wrong),
    }
    ports = {}
    servers = []
    for name, (host, make, ctx) in listeners.items():
        srv = await loop.create_server(make, host, 0, ssl=ctx)
        servers.append(srv)
        ports[name] = srv.sockets[0].getsockname()[1]
    srv = await asyncio.start_server(busy, "127.0.0.1", 0)
    servers.append(srv)
    ports["busy"] = srv.sockets[0].getsockname()[1]

    sys.stdout.write(json.dumps(ports) + "\n")
    sys.stdout.flush()
    await stop.wait()
    for srv in servers:
        srv.close()


def run():
    parser = argparse.ArgumentParser()
    parser.add_argument("--log", required=True)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--wrong-cert", required=True)
    parser.add_argument("--wrong-key", required=True)
    args = parser.parse_args()

    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    stop = asyncio.Event()

    def watch_stdin():
        sys.stdin.buffer.read()  # returns at end of input
        loop.call_soon_threadsafe(stop.set)

    threading.Thread(target=watch_stdin, daemon=True).start()
    loop.run_until_complete(main(args, stop))


if __name__ == "__main__":
    run()
