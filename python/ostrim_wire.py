"""The process wire of libOstrimLib in Python, standard library only.

A reference for other languages, described in full in docs/wire.md: a
client that starts a server executable and calls it (`Client`), and a
service loop that serves Python objects over standard input and output
(`serve`). Trees are `Node` objects: a name, string attributes in order and
child nodes in order. Values are `str` (UTF-8 on the wire); binary data
belongs in base64 text.

Both sides keep the library's limits: a tree nested deeper than MAX_DEPTH
is refused before it is sent, and a frame announcing more than
`max_message_bytes` breaks the connection at once.
"""

import os
import re
import select
import struct
import subprocess
import sys
import time
from xml.parsers import expat

MAX_DEPTH = 99  # the root is level 1; an element at this level is empty
DEFAULT_MAX_MESSAGE_BYTES = 256 << 20
_LENGTH = struct.Struct("=I")  # 4 bytes, host byte order
_HANDSHAKE = struct.Struct("=Q")  # 8 bytes, host byte order

# What XML 1.0 cannot carry: such a value reaches only peers built on the
# library, so it is refused here rather than sent to a reader that fails.
_NOT_XML = re.compile("[^\t\n\r\x20-\ud7ff\ue000-\ufffd\U00010000-\U0010ffff]")
_ESCAPES = {"&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&apos;",
            "\r": "&#13;", "\t": "&#9;", "\n": "&#10;"}
_TO_ESCAPE = re.compile("[&<>\"'\r\t\n]")
# The names the library reads back: XML names in ASCII, any other character.
_NAME = re.compile("[A-Za-z_:\x80-\U0010ffff][-A-Za-z0-9_:.\x80-\U0010ffff]*")


class WireError(Exception):
    """The connection failed; once `broken` is true, start a new client."""


class InternalError(Exception):
    """Raised by a served method: answered as "__api_internal_err"."""


class Node:
    """One element: `attrs` (a dict in order) and `children` (in order)."""

    def __init__(self, name="XmlData", attrs=None):
        self.name = name
        self.attrs = dict(attrs or {})
        self.children = []

    def add(self, name, attrs=None):
        child = Node(name, attrs)
        self.children.append(child)
        return child

    def get(self, name):
        return [child for child in self.children if child.name == name]

    def single(self, name):
        found = self.get(name)
        if len(found) != 1:
            raise KeyError("%d children named %r" % (len(found), name))
        return found[0]


def _escape(value):
    if _NOT_XML.search(value):
        raise ValueError("value holds a character XML cannot carry: send it as base64")
    return _TO_ESCAPE.sub(lambda m: _ESCAPES[m.group()], value)


def serialize(root):
    """The text the library prints for `root`, as UTF-8 bytes."""
    lines = []
    # (node, depth, closing) without recursion, like the library's printer.
    stack = [(root, 0, False)]
    while stack:
        node, depth, closing = stack.pop()
        indent = "    " * depth
        if closing:
            lines.append("%s</%s>" % (indent, node.name))
            continue
        if node.children and depth + 1 >= MAX_DEPTH:
            raise ValueError("Cannot serialize XML document: elements nested deeper than "
                             "%d levels, the most a reader accepts" % MAX_DEPTH)
        for name in [node.name, *node.attrs]:
            if not _NAME.fullmatch(name):
                raise ValueError("not a name the library reads back: %r" % name)
        attrs = "".join(' %s="%s"' % (name, _escape(value)) for name, value in node.attrs.items())
        if not node.children:
            lines.append("%s<%s%s/>" % (indent, node.name, attrs))
            continue
        lines.append("%s<%s%s>" % (indent, node.name, attrs))
        stack.append((node, depth, True))
        stack.extend((child, depth + 1, False) for child in reversed(node.children))
    return ("\n".join(lines) + "\n").encode("utf-8")


def unserialize(data):
    """A tree from document bytes; text content, comments and PIs are ignored.

    Read with expat without namespace processing, so that every name is
    taken as it is, as the library takes it.
    """
    if not data:
        raise ValueError("Cannot get deserialize XML document from empty string.")
    parser = expat.ParserCreate()
    parser.ordered_attributes = True
    top, open_nodes = [], []

    def start(name, attrs):
        node = Node(name, zip(attrs[::2], attrs[1::2]))
        if open_nodes:
            open_nodes[-1].children.append(node)
        else:
            top.append(node)
        open_nodes.append(node)

    parser.StartElementHandler = start
    parser.EndElementHandler = lambda name: open_nodes.pop()
    try:
        parser.Parse(data, True)
    except expat.ExpatError as e:
        raise ValueError("Invalid XML document: %s" % e) from None
    return top[0]


class _Frames:
    """Framed messages over two descriptors, each message within `timeout`."""

    def __init__(self, read_fd, write_fd, timeout, max_message_bytes):
        self.read_fd, self.write_fd = read_fd, write_fd
        self.timeout, self.max_message_bytes = timeout, max_message_bytes

    def _wait(self, fd, for_write, deadline):
        if deadline is None:
            return
        left = deadline - time.monotonic()
        ready = select.select([], [fd], [], max(left, 0))[1] if for_write else \
            select.select([fd], [], [], max(left, 0))[0]
        if not ready:
            raise TimeoutError("Timeout exceeded.")

    def _deadline(self):
        return None if not self.timeout else time.monotonic() + self.timeout

    def read_exact(self, size, deadline, what):
        data = bytearray()
        while len(data) < size:
            self._wait(self.read_fd, False, deadline)
            chunk = os.read(self.read_fd, min(size - len(data), 1 << 20))
            if not chunk:
                raise EOFError(what)
            data += chunk
        return bytes(data)

    def read(self):
        """One message, or None when the stream ends between messages."""
        deadline = self._deadline()
        self._wait(self.read_fd, False, deadline)
        first = os.read(self.read_fd, _LENGTH.size)
        if not first:
            return None
        header = first + self.read_exact(_LENGTH.size - len(first), deadline,
                                         "Failed to read string length")
        (length,) = _LENGTH.unpack(header)
        if self.max_message_bytes and length > self.max_message_bytes:
            raise WireError("Frame length %d exceeds the limit of %d bytes"
                            % (length, self.max_message_bytes))
        return self.read_exact(length, deadline, "Failed to read string")

    def write(self, body):
        if len(body) > 0xFFFFFFFF:
            raise ValueError("String too long for one frame")
        deadline = self._deadline()
        view = memoryview(_LENGTH.pack(len(body)) + body)
        while view:
            self._wait(self.write_fd, True, deadline)
            view = view[os.write(self.write_fd, view):]


class Client:
    """Starts `argv` (a server executable and its arguments) and calls it.

    `timeout` bounds the handshake and every message, in seconds (0: none).
    The server's standard error is this process's. Use as a context manager,
    or call close(), which sends the stop message and reaps the server. One
    thread at a time.
    """

    def __init__(self, argv, timeout=30.0, max_message_bytes=DEFAULT_MAX_MESSAGE_BYTES):
        self._process = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self._frames = _Frames(self._process.stdout.fileno(), self._process.stdin.fileno(),
                               timeout, max_message_bytes)
        self.broken = False
        try:
            deadline = self._frames._deadline()
            handshake = self._frames.read_exact(_HANDSHAKE.size, deadline,
                                                "Failed to read root handler")
        except BaseException:
            self._process.kill()
            self._process.wait()
            raise
        (self.root_handle,) = _HANDSHAKE.unpack(handshake)

    def request(self, handle, method, attrs=None):
        """A request tree for `method` of the object `handle`."""
        request = Node("XmlData", {"__handle": str(handle), "__method": method})
        request.attrs.update(attrs or {})
        return request

    def invoke(self, request):
        """Sends `request`, returns the answer tree (error entries included)."""
        if self.broken:
            raise WireError("The connection to the server is broken: an earlier exchange failed")
        text = serialize(request)  # refused here leaves the connection as it is
        try:
            self._frames.write(text)
            answer = self._frames.read()
        except BaseException:
            # Unlike the library, no late answer is skipped: any failure ends it.
            self.broken = True
            raise
        if answer is None:
            self.broken = True
            raise WireError("Failed to read string length")
        return unserialize(answer)

    def call(self, handle, method, **attrs):
        """Invokes and raises on error entries; returns the answer tree."""
        answer = self.invoke(self.request(handle, method, attrs))
        for entry in answer.get("__api_internal_err"):
            raise InternalError(entry.attrs.get("msg", ""))
        for entry in answer.get("__exception_obj"):
            raise RemoteError(entry.attrs)
        return answer

    def close(self, grace=1.0):
        """Stop message, `grace` seconds for the server to end, then SIGKILL."""
        if self._process.poll() is None:
            try:
                if self.broken:  # no stop message into a stream out of step
                    raise TimeoutError()
                self._frames.write(b"")
                self._process.wait(grace)
            except (OSError, subprocess.TimeoutExpired, TimeoutError):
                self._process.kill()
        self._process.wait()
        self._process.stdin.close()
        self._process.stdout.close()
        return self._process.returncode

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class RemoteError(Exception):
    """An "__exception_obj" entry; `attrs` holds what the server wrote."""

    def __init__(self, attrs):
        super().__init__(attrs.get("message", attrs))
        self.attrs = dict(attrs)


def _handle_of(text):
    # As a C++ stream extracts an unsigned long: blanks, digits, no check.
    match = re.match(r"\s*([+-]?)(\d+)", text)
    if not match:
        return 0
    value = min(int(match.group(2)), (1 << 64) - 1)
    return (-value) % (1 << 64) if match.group(1) == "-" else value


class Dispatcher:
    """The objects one server holds, by handle; the root is registered first.

    A method is called as `method(request, response, dispatcher)` with the
    request and response trees; names starting with "_" are never called.
    An InternalError raised by a method becomes "__api_internal_err", any
    other exception "__exception_obj" with "type" and "message".
    """

    def __init__(self, root):
        self._objects = {}
        self.root_handle = self.add(root)

    def add(self, obj):
        """Registers `obj` and returns its handle, for a response."""
        handle = id(obj) & ((1 << 64) - 1)
        self._objects[handle] = obj
        return handle

    def dispatch(self, request, response):
        try:
            handle = _handle_of(request.attrs["__handle"])
            method = request.attrs["__method"]
            if handle not in self._objects:
                raise LookupError("Handle refers to a non-existing object")
            if method == "__dtr":
                del self._objects[handle]
                return
            target = getattr(self._objects[handle], method, None)
            if method.startswith("_") or not callable(target):
                raise AttributeError("Unknown method " + method)
            target(request, response, self)
        except InternalError as e:
            response.add("__api_internal_err", {"msg": str(e)})
        except Exception as e:  # pylint: disable=broad-except
            response.add("__exception_obj", {"type": type(e).__name__, "message": str(e)})


def serve(root, max_message_bytes=DEFAULT_MAX_MESSAGE_BYTES, stdin=None, stdout=None):
    """Serves `root` over standard input and output until the stop message.

    Returns the exit status for the program: 0 after the stop message, 1
    (with the reason on standard error) when the input ended or was out of
    step. A request that arrives whole but cannot be read is answered with
    "__api_internal_err", as the library's service loop does.
    """
    read_fd = (stdin or sys.stdin.buffer).fileno()
    write_fd = (stdout or sys.stdout.buffer).fileno()
    # Stray prints of the methods go to standard error, not into a frame.
    sys.stdout.flush()
    protocol_fd = os.dup(write_fd)
    os.dup2(sys.stderr.fileno(), write_fd)
    frames = _Frames(read_fd, protocol_fd, 0, max_message_bytes)
    dispatcher = Dispatcher(root)
    try:
        os.write(protocol_fd, _HANDSHAKE.pack(dispatcher.root_handle))
        while True:
            text = frames.read()
            if text is None:
                raise EOFError("Failed to read string length")
            if not text:
                return 0
            try:
                request = unserialize(text)
            except ValueError as e:
                request = None
                answer = Node()
                answer.add("__api_internal_err", {"msg": str(e)})
            if request is not None:
                answer = Node()
                dispatcher.dispatch(request, answer)
            try:
                body = serialize(answer)
            except ValueError as e:
                answer = Node()
                answer.add("__api_internal_err", {"msg": str(e)})
                body = serialize(answer)
            frames.write(body)
    except (EOFError, WireError, OSError) as e:
        sys.stderr.write("%s\n" % e)
        return 1
    finally:
        sys.stdout.flush()
        os.dup2(protocol_fd, write_fd)
        os.close(protocol_fd)
