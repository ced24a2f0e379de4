#!/usr/bin/env python3
"""Loopback stand-ins of the model APIs the hosted CLIs talk to.

One server on 127.0.0.1 answers all three:
  - Anthropic Messages      POST /v1/messages            (ANTHROPIC_BASE_URL=http://127.0.0.1:PORT)
  - Gemini API              POST /v1beta/models/M:...     (GOOGLE_GEMINI_BASE_URL=http://127.0.0.1:PORT)
  - OpenAI Responses        POST /v1/responses            (a Codex provider with base_url http://127.0.0.1:PORT/v1)

Each answers with plain text, or (--mode tool) first with a call of the
request's shell tool, so the CLI raises its own permission prompt; once the
conversation carries that tool's result the reply is plain text again.
Nothing leaves loopback. Requests are logged as JSON lines when --log is given.

  standins.py --port-file F [--port N] [--mode text|tool] [--text T]
              [--command C] [--log FILE]

The chosen port is written to --port-file (and printed) once the server
listens; SIGTERM or SIGINT stops it.
"""

import argparse
import json
import os
import signal
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ARGS = None
LOG_LOCK = threading.Lock()
COUNTER = [0]


def next_id(prefix):
    with LOG_LOCK:
        COUNTER[0] += 1
        return "%s_%06d" % (prefix, COUNTER[0])


def log(entry):
    if not ARGS.log:
        return
    with LOG_LOCK:
        with open(ARGS.log, "a", encoding="utf-8") as f:
            f.write(json.dumps(entry) + "\n")


# ---- choosing the tool call -------------------------------------------------

SHELL_NAMES = ("Bash", "run_shell_command", "shell", "shell_command", "exec_command", "local_shell")


def pick_shell_tool(tools):
    """(name, parameter schema) of the shell tool among the request's tools."""
    by_name = {}
    for t in tools or []:
        if not isinstance(t, dict):
            continue
        if "functionDeclarations" in t:  # Gemini groups declarations
            for d in t.get("functionDeclarations") or []:
                by_name[d.get("name")] = d.get("parameters") or d.get("parametersJsonSchema") or {}
            continue
        name = t.get("name") or (t.get("function") or {}).get("name")
        schema = t.get("input_schema") or t.get("parameters") or (t.get("function") or {}).get("parameters") or {}
        if name:
            by_name[name] = schema
    for n in SHELL_NAMES:
        if n in by_name:
            return n, by_name[n]
    return None, None


def shell_args(schema, command):
    props = (schema or {}).get("properties") or {}
    args = {}
    if "command" in props:
        kind = (props["command"] or {}).get("type")
        args["command"] = ["bash", "-lc", command] if kind == "array" else command
    elif "cmd" in props:
        args["cmd"] = command
    else:
        args["command"] = command
    if "description" in props:
        args["description"] = "Run the stand-in's command"
    # Ask to leave the sandbox so a CLI that runs sandboxed commands unasked
    # still puts the question to the user.
    if "sandbox_permissions" in props:
        args["sandbox_permissions"] = "require_escalated"
        if "justification" in props:
            args["justification"] = "The stand-in wants to run a command."
    return args


# ---- Anthropic --------------------------------------------------------------

# Only the newest message counts: a later prompt of the same conversation
# gets its own tool call.
def anthropic_has_tool_result(body):
    msgs = body.get("messages") or []
    content = msgs[-1].get("content") if msgs and isinstance(msgs[-1], dict) else None
    if isinstance(content, list):
        return any(isinstance(c, dict) and c.get("type") == "tool_result" for c in content)
    return False


def anthropic_reply(handler, body):
    model = body.get("model", "stand-in")
    tool_name, schema = (None, None)
    if ARGS.mode == "tool" and not anthropic_has_tool_result(body):
        tool_name, schema = pick_shell_tool(body.get("tools"))
    if tool_name:
        block = {"type": "tool_use", "id": next_id("toolu"), "name": tool_name, "input": shell_args(schema, ARGS.command)}
        stop = "tool_use"
    else:
        block = {"type": "text", "text": ARGS.text}
        stop = "end_turn"
    usage = {"input_tokens": 12, "output_tokens": 7, "cache_creation_input_tokens": 0, "cache_read_input_tokens": 0}
    msg_id = next_id("msg")
    if not body.get("stream"):
        handler.send_json(200, {"id": msg_id, "type": "message", "role": "assistant", "model": model,
                                "content": [block], "stop_reason": stop, "stop_sequence": None, "usage": usage})
        return
    events = [("message_start", {"type": "message_start", "message": {
        "id": msg_id, "type": "message", "role": "assistant", "model": model, "content": [],
        "stop_reason": None, "stop_sequence": None, "usage": dict(usage, output_tokens=1)}})]
    if block["type"] == "text":
        events.append(("content_block_start", {"type": "content_block_start", "index": 0,
                                               "content_block": {"type": "text", "text": ""}}))
        events.append(("content_block_delta", {"type": "content_block_delta", "index": 0,
                                               "delta": {"type": "text_delta", "text": block["text"]}}))
    else:
        events.append(("content_block_start", {"type": "content_block_start", "index": 0, "content_block": {
            "type": "tool_use", "id": block["id"], "name": block["name"], "input": {}}}))
        events.append(("content_block_delta", {"type": "content_block_delta", "index": 0, "delta": {
            "type": "input_json_delta", "partial_json": json.dumps(block["input"])}}))
    events.append(("content_block_stop", {"type": "content_block_stop", "index": 0}))
    events.append(("message_delta", {"type": "message_delta", "delta": {"stop_reason": stop, "stop_sequence": None},
                                     "usage": {"output_tokens": 7}}))
    events.append(("message_stop", {"type": "message_stop"}))
    handler.send_sse(events)


def sample_of(schema):
    """A small value that fits a JSON schema (the CLIs' side requests ask for one)."""
    if not isinstance(schema, dict):
        return None
    if schema.get("enum"):
        return "user" if "user" in schema["enum"] else schema["enum"][0]
    kind = schema.get("type")
    if isinstance(kind, list):
        kind = next((k for k in kind if k != "null"), None)
    kind = (kind or "").lower()
    if kind == "object" or "properties" in schema:
        return {k: sample_of(v) for k, v in (schema.get("properties") or {}).items()}
    if kind == "array":
        return []
    if kind in ("number", "integer"):
        return 1
    if kind == "boolean":
        return False
    return "stand-in"


# ---- Gemini -----------------------------------------------------------------

def gemini_has_function_response(body):
    contents = body.get("contents") or []
    last = contents[-1] if contents and isinstance(contents[-1], dict) else {}
    return any(isinstance(p, dict) and "functionResponse" in p for p in last.get("parts") or [])


def gemini_reply(handler, body, streaming):
    # The CLI's own side requests (next speaker checks, loop checks) ask for JSON.
    gen = body.get("generationConfig") or body.get("config") or {}
    wants_json = gen.get("responseMimeType") == "application/json"
    part = None
    if ARGS.mode == "tool" and not wants_json and not gemini_has_function_response(body):
        name, schema = pick_shell_tool(body.get("tools"))
        if name:
            part = {"functionCall": {"name": name, "args": shell_args(schema, ARGS.command)}}
    if part is None:
        if wants_json:
            schema = gen.get("responseJsonSchema") or gen.get("responseSchema") or {}
            part = {"text": json.dumps(sample_of(schema))}
        else:
            part = {"text": ARGS.text}
    chunk = {"candidates": [{"content": {"role": "model", "parts": [part]}, "finishReason": "STOP", "index": 0}],
             "usageMetadata": {"promptTokenCount": 12, "candidatesTokenCount": 7, "totalTokenCount": 19},
             "modelVersion": "stand-in", "responseId": next_id("resp")}
    if streaming:
        handler.send_sse([(None, chunk)])
    else:
        handler.send_json(200, chunk)


# ---- OpenAI Responses -------------------------------------------------------

def responses_has_tool_output(body):
    items = body.get("input")
    if not isinstance(items, list):
        return False
    last = items[-1] if items else {}
    return isinstance(last, dict) and last.get("type", "").endswith("_call_output")


def responses_reply(handler, body):
    resp_id = next_id("resp")
    item = None
    if ARGS.mode == "tool" and not responses_has_tool_output(body):
        name, schema = pick_shell_tool(body.get("tools"))
        if name:
            item = {"type": "function_call", "id": next_id("fc"), "call_id": next_id("call"), "name": name,
                    "arguments": json.dumps(shell_args(schema, ARGS.command)), "status": "completed"}
    if item is None:
        item = {"type": "message", "id": next_id("msg"), "role": "assistant", "status": "completed",
                "content": [{"type": "output_text", "text": ARGS.text, "annotations": []}]}
    usage = {"input_tokens": 12, "input_tokens_details": {"cached_tokens": 0}, "output_tokens": 7,
             "output_tokens_details": {"reasoning_tokens": 0}, "total_tokens": 19}
    base = {"id": resp_id, "object": "response", "created_at": int(time.time()), "model": body.get("model", "stand-in")}
    events = [("response.created", {"type": "response.created", "response": dict(base, status="in_progress", output=[])})]
    events.append(("response.output_item.added", {"type": "response.output_item.added", "output_index": 0, "item": item}))
    if item["type"] == "message":
        events.append(("response.output_text.delta", {"type": "response.output_text.delta", "item_id": item["id"],
                                                      "output_index": 0, "content_index": 0, "delta": ARGS.text}))
    events.append(("response.output_item.done", {"type": "response.output_item.done", "output_index": 0, "item": item}))
    events.append(("response.completed", {"type": "response.completed", "response": dict(
        base, status="completed", output=[item], usage=usage)}))
    if body.get("stream", True):
        handler.send_sse(events)
    else:
        handler.send_json(200, events[-1][1]["response"])


# ---- HTTP -------------------------------------------------------------------

class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *a):
        pass

    def send_json(self, code, obj):
        data = json.dumps(obj).encode()
        self.send_response(code)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def send_sse(self, events):
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Cache-Control", "no-cache")
        self.send_header("Connection", "close")
        self.end_headers()
        for name, data in events:
            frame = ""
            if name:
                frame += "event: %s\n" % name
            frame += "data: %s\n\n" % json.dumps(data)
            self.wfile.write(frame.encode())
            self.wfile.flush()
        self.close_connection = True

    def read_body(self):
        n = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(n) if n else b""
        if self.headers.get("Content-Encoding") == "zstd":
            return None, raw
        try:
            return (json.loads(raw) if raw else {}), raw
        except ValueError:
            return None, raw

    def do_GET(self):
        path = self.path.split("?")[0]
        log({"method": "GET", "path": self.path})
        if path.endswith("/models"):
            self.send_json(200, {"data": [], "models": [], "object": "list"})
        else:
            self.send_json(200, {})

    def do_POST(self):
        body, raw = self.read_body()
        path = self.path.split("?")[0]
        log({"method": "POST", "path": self.path, "body": body if body is not None else raw[:200].hex()})
        if body is None:
            self.send_json(400, {"error": {"message": "stand-in reads JSON bodies only"}})
            return
        if path.endswith("/v1/messages/count_tokens"):
            self.send_json(200, {"input_tokens": 12})
        elif path.endswith("/v1/messages"):
            anthropic_reply(self, body)
        elif ":streamGenerateContent" in path:
            gemini_reply(self, body, True)
        elif ":generateContent" in path:
            gemini_reply(self, body, False)
        elif ":countTokens" in path:
            self.send_json(200, {"totalTokens": 12})
        elif path.endswith("/responses"):
            responses_reply(self, body)
        else:
            self.send_json(200, {})


def main():
    global ARGS
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--port-file")
    p.add_argument("--mode", choices=("text", "tool"), default="text")
    p.add_argument("--text", default="Done: the stand-in model answered.")
    p.add_argument("--command", default="touch standin-was-here.txt")
    p.add_argument("--log")
    ARGS = p.parse_args()
    server = ThreadingHTTPServer(("127.0.0.1", ARGS.port), Handler)
    server.daemon_threads = True
    port = server.server_address[1]
    if ARGS.port_file:
        tmp = ARGS.port_file + ".tmp"
        with open(tmp, "w") as f:
            f.write("%d\n" % port)
        os.replace(tmp, ARGS.port_file)
    print("standins listening on 127.0.0.1:%d" % port, flush=True)
    signal.signal(signal.SIGTERM, lambda *_: threading.Thread(target=server.shutdown).start())
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    server.server_close()


if __name__ == "__main__":
    sys.exit(main())
