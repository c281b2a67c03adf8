"""A small SMTP sink for the mail tests.

Usage: smtp_sink.py PORT OUTFILE

Listens on 127.0.0.1:PORT and appends one JSON line per received message to
OUTFILE: {"from": envelope sender, "to": [accepted recipients], "data":
the message as received}. Recipients are answered by their local part:
"refused..." gets 550, "shout..." gets "550 ERROR ...", "later..." gets 451.
A message to a "slow..." recipient is recorded at once and answered a
second later.
Prints "READY" when it accepts connections and stops when stdin closes.
"""
import asyncio
import json
import sys

from aiosmtpd.controller import Controller


class Sink:
    def __init__(self, out):
        self.out = out

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        local = address.split("@")[0].lower()
        if local.startswith("refused"):
            return "550 No such mailbox"
        if local.startswith("shout"):
            return "550 ERROR mailbox unavailable"
        if local.startswith("later"):
            return "451 Try again later"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        record = {
            "from": envelope.mail_from,
            "to": envelope.rcpt_tos,
            "data": envelope.original_content.decode("utf-8", "replace"),
        }
        with open(self.out, "a", encoding="utf-8") as f:
            f.write(json.dumps(record) + "\n")
        if any(a.split("@")[0].lower().startswith("slow") for a in envelope.rcpt_tos):
            await asyncio.sleep(1)
        return "250 Message accepted"


def main():
    port = int(sys.argv[1])
    controller = Controller(Sink(sys.argv[2]), hostname="127.0.0.1", port=port)
    controller.start()
    print("READY", flush=True)
    try:
        sys.stdin.read()
    finally:
        controller.stop()


if __name__ == "__main__":
    main()
