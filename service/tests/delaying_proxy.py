#!/usr/bin/python3
"""A TCP proxy on loopback that passes everything on and holds each answer back: what the
target sends reaches the client `--delay-ms` later, in order, and what the client sends goes on
at once. SIGUSR1 holds every answer until SIGUSR2 lets them go (a target that does not answer
for as long as the test likes, without closing anything). The tests and the benchmarks put it in
front of a real redis-server to make a Redis that answers late. It listens on
127.0.0.1:`--listen-port` and runs until it is ended (SIGTERM).

    delaying_proxy.py --listen-port P --target-port T --delay-ms D
"""

import argparse
import asyncio
import signal
import time


async def pass_on(reader, writer, delay, gate=None):
    """Copies `reader` to `writer`, each chunk `delay` seconds after it came and once `gate`, if
    there is one, is open."""
    held = asyncio.Queue()

    async def release():
        while True:
            due, chunk = await held.get()
            if chunk is None:
                break
            wait = due - time.monotonic()
            if wait > 0:
                await asyncio.sleep(wait)
            if gate is not None:
                await gate.wait()
            writer.write(chunk)
            await writer.drain()

    releasing = asyncio.ensure_future(release())
    try:
        while True:
            chunk = await reader.read(65536)
            if not chunk:
                break
            held.put_nowait((time.monotonic() + delay, chunk))
    finally:
        held.put_nowait((0, None))
        try:
            await releasing
        except (ConnectionError, OSError):
            pass
        writer.close()


async def serve(client_reader, client_writer, target_port, delay, gate):
    try:
        target_reader, target_writer = await asyncio.open_connection("127.0.0.1", target_port)
    except OSError:
        client_writer.close()
        return
    try:
        await asyncio.gather(pass_on(client_reader, target_writer, 0),
                             pass_on(target_reader, client_writer, delay, gate))
    except (ConnectionError, OSError):
        pass
    finally:
        client_writer.close()
        target_writer.close()


async def main():
    gate = asyncio.Event()
    gate.set()
    parser = argparse.ArgumentParser()
    parser.add_argument("--listen-port", type=int, required=True)
    parser.add_argument("--target-port", type=int, required=True)
    parser.add_argument("--delay-ms", type=int, required=True)
    args = parser.parse_args()
    delay = args.delay_ms / 1000
    # Before it listens: whoever sees it listening may signal it.
    stopped = asyncio.Event()
    loop = asyncio.get_running_loop()
    loop.add_signal_handler(signal.SIGTERM, stopped.set)
    loop.add_signal_handler(signal.SIGUSR1, gate.clear)
    loop.add_signal_handler(signal.SIGUSR2, gate.set)
    server = await asyncio.start_server(
        lambda r, w: serve(r, w, args.target_port, delay, gate), "127.0.0.1", args.listen_port)
    async with server:
        await stopped.wait()


if __name__ == "__main__":
    asyncio.run(main())
