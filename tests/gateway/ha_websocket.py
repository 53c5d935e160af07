"""Send messages to Home Assistant's websocket API and print the answers.

Run by Home Assistant's own interpreter (it has aiohttp), by hasupport.py:
    python ha_websocket.py URL TOKEN < messages.json
reads a JSON list of messages (without ids), sends each in turn after the
authentication, and prints a JSON list of the answers, in order."""

from __future__ import annotations

import asyncio
import json
import sys

import aiohttp

TIMEOUT = 30.0  # seconds for each answer


async def main(url: str, token: str, messages: list[dict]) -> list[dict]:
    async with aiohttp.ClientSession() as session:
        async with session.ws_connect(url.replace("http", "ws", 1) + "/api/websocket") as ws:
            hello = await ws.receive_json(timeout=TIMEOUT)
            assert hello["type"] == "auth_required", hello
            await ws.send_json({"type": "auth", "access_token": token})
            answer = await ws.receive_json(timeout=TIMEOUT)
            if answer["type"] != "auth_ok":
                raise SystemExit(f"not authenticated: {answer}")
            answers = []
            for number, message in enumerate(messages, 1):
                await ws.send_json({"id": number, **message})
                while True:
                    answer = await ws.receive_json(timeout=TIMEOUT)
                    if answer.get("id") == number and answer.get("type") == "result":
                        answers.append(answer)
                        break
            return answers


if __name__ == "__main__":
    print(json.dumps(asyncio.run(main(sys.argv[1], sys.argv[2], json.load(sys.stdin)))))
