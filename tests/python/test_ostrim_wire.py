"""The Python peer (python/ostrim_wire.py) as a client of the C++ example
server examples/calculator_server, whose path is in OSTRIM_CALCULATOR_SERVER."""

import os
import unittest

import ostrim_wire
from ostrim_wire import Client, Node, RemoteError

SERVER = os.environ.get("OSTRIM_CALCULATOR_SERVER", "")

# What XML readers are known to get wrong or drop, and what is simply large.
VALUES = [
    "",
    "a\tb",
    "line\nbreak",
    "cr\rcrlf\r\nend\r",
    "<>&\"'",
    "&amp; &#9; is text, not a reference",
    "\u00e9\u20ac\U0001f600 \u043a\u043b\u044e\u0447",
    "  blanks around  ",
    "\t\n\r<>&\"'\u00e9",
    # A MiB of characters: every printable ASCII one, the blanks, non-ASCII.
    (("".join(map(chr, range(0x20, 0x7f))) + "\t\n\r\u00e9") * 11000)[: 1 << 20],
]


@unittest.skipUnless(SERVER, "OSTRIM_CALCULATOR_SERVER is not set")
class AgainstTheCppCalculator(unittest.TestCase):
    def setUp(self):
        self.client = Client([SERVER], timeout=30)
        self.root = self.client.root_handle

    def tearDown(self):
        self.client.close()

    def result(self, method, **attrs):
        return self.client.call(self.root, method, **attrs).attrs["result"]

    def raw_exchange(self, body):
        """One frame each way, as bytes."""
        self.client._frames.write(body)
        return self.client._frames.read()

    def test_every_method_and_a_released_handle(self):
        self.assertEqual(self.result("Add", a="2", b="3"), "5")
        self.assertEqual(self.result("Divide", a="7", b="2"), "3")
        self.assertEqual(self.result("Divide", a="-7", b="2"), "-3")
        self.assertEqual(self.result("Echo", text="hi"), "hi")
        counter = int(self.result("CreateCounter"))
        self.assertEqual(self.client.call(counter, "Increment", by="2").attrs["result"], "2")
        self.assertEqual(self.client.call(counter, "Increment", by="3").attrs["result"], "5")
        released = self.client.invoke(self.client.request(counter, "__dtr"))
        self.assertEqual((released.attrs, released.children), ({}, []))
        with self.assertRaises(RemoteError) as caught:
            self.client.call(counter, "Increment", by="1")
        self.assertEqual(caught.exception.attrs, {
            "type": "std::exception", "message": "Handle refers to a non-existing object"})

    def test_error_entries(self):
        with self.assertRaises(RemoteError) as caught:
            self.client.call(self.root, "Divide", a="1", b="0")
        self.assertEqual(caught.exception.attrs,
                         {"type": "CalculatorError", "message": "Division by zero"})
        # The server is generated: an unknown method is a malformed request,
        # answered with an internal error that names interface and method.
        with self.assertRaises(ostrim_wire.InternalError) as caught:
            self.client.call(self.root, "Nope")
        self.assertEqual(str(caught.exception), 'Calculator: unknown method "Nope"')
        # A whole frame that is no document gets an internal error, and the
        # server goes on.
        answer = ostrim_wire.unserialize(self.raw_exchange(b"not a document"))
        self.assertEqual(answer.single("__api_internal_err").attrs,
                         {"msg": "Invalid XML document"})
        self.assertEqual(self.result("Add", a="1", b="1"), "2")

    def test_values_cross_exactly_and_both_sides_print_the_same_bytes(self):
        for value in VALUES:
            with self.subTest(value=value[:40], size=len(value)):
                request = self.client.request(self.root, "Echo", {"text": value})
                printed = self.raw_exchange(ostrim_wire.serialize(request))
                self.assertEqual(printed, ostrim_wire.serialize(Node("XmlData", {"result": value})))
                self.assertEqual(ostrim_wire.unserialize(printed).attrs["result"], value)
        self.assertNotIn(b"\t", printed)
        self.assertIn(b"&#9;&#10;&#13;", printed)

    def test_a_tree_too_deep_is_refused_before_it_is_sent(self):
        for levels, readable in ((ostrim_wire.MAX_DEPTH, True), (ostrim_wire.MAX_DEPTH + 1, False)):
            request = self.client.request(self.root, "Echo", {"text": str(levels)})
            node = request
            for _ in range(levels - 1):
                node = node.add("n")
            if readable:
                self.assertEqual(self.client.invoke(request).attrs["result"], str(levels))
            else:
                with self.assertRaisesRegex(ValueError, "deeper than 99 levels"):
                    self.client.invoke(request)
        self.assertFalse(self.client.broken)
        self.assertEqual(self.result("Add", a="4", b="4"), "8")

    def test_the_stop_message_ends_the_server(self):
        self.assertEqual(self.result("Add", a="1", b="2"), "3")
        self.client._frames.write(b"")
        self.assertIsNone(self.client._frames.read(), "no answer to the stop message")
        self.assertEqual(self.client._process.wait(10), 0)


if __name__ == "__main__":
    unittest.main()
