#!/usr/bin/python3
"""Reference receiver for bench/smtp_bench.sh: aiosmtpd doing the same spool
work as pxSMTP (a temporary file, fsync, rename to .txt, fsync of the folder).
Usage: smtp_reference.py <port> <spool folder>"""
import asyncio, itertools, os, sys, time
from aiosmtpd.controller import Controller


class SpoolHandler:
    def __init__(self, folder):
        self.folder = folder
        self.dirfd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
        # A name of its own for every mail: a rename over a name already
        # taken would lose the mail that had it.
        self.serial = itertools.count(1)
        self.prefix = "%d-%d-" % (os.getpid(), time.time_ns())

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        ident = self.prefix + str(next(self.serial))
        tmp = os.path.join(self.folder, ident + ".tmp")
        head = ("Return-Path: <%s>\r\nReceived: From %s ([%s]) by REFERENCE %s\r\n"
                % (envelope.mail_from, session.host_name, session.peer[0], time.ctime())).encode()
        fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        try:
            os.write(fd, head)
            os.write(fd, envelope.original_content)
            os.fsync(fd)
        finally:
            os.close(fd)
        os.rename(tmp, os.path.join(self.folder, ident + ".txt"))
        os.fsync(self.dirfd)
        return "250 Message ID: %s" % ident


def main():
    port, folder = int(sys.argv[1]), sys.argv[2]
    controller = Controller(SpoolHandler(folder), hostname="127.0.0.1", port=port,
                            data_size_limit=10485760)
    controller.start()
    print("listening", flush=True)
    try:
        while True:
            time.sleep(3600)
    except KeyboardInterrupt:
        pass
    finally:
        controller.stop()


if __name__ == "__main__":
    main()
