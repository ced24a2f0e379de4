#!/usr/bin/python3
# The naive peer of the attach benchmarks: one WebSocket per client, bridged
# to a pty running `sh -c COMMAND`; output bytes go out as binary messages as
# they are read, every message from the client is written to the pty.
# Prints the port it listens on (loopback only), then serves until killed.
import asyncio
import os
import pty
import sys

import websockets


async def bridge(ws, path=None):
    pid, fd = pty.fork()
    if pid == 0:
        os.execl("/bin/sh", "sh", "-c", sys.argv[1])
    loop = asyncio.get_running_loop()
    out = asyncio.Queue()

    def readable():
        try:
            data = os.read(fd, 65536)
        except OSError:
            data = b""
        out.put_nowait(data)
        if not data:
            loop.remove_reader(fd)

    loop.add_reader(fd, readable)

    async def pump():
        while True:
            data = await out.get()
            if not data:
                return
            await ws.send(data)

    sender = asyncio.ensure_future(pump())
    try:
        async for msg in ws:
            os.write(fd, msg if isinstance(msg, bytes) else msg.encode())
    finally:
        sender.cancel()
        loop.remove_reader(fd)
        os.close(fd)
        try:
            os.kill(pid, 9)
            os.waitpid(pid, 0)
        except OSError:
            pass


async def main():
    async with websockets.serve(bridge, "127.0.0.1", 0, max_size=None, compression=None) as server:
        port = server.sockets[0].getsockname()[1]
        print(port, flush=True)
        await asyncio.Future()


asyncio.run(main())
