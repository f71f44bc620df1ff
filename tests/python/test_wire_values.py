"""ostrim_wire's value codec for generated bindings, without a peer: the
texts it writes and what it refuses to read, as the wire mapping says."""

import math
import sys
import unittest

import ostrim_wire as w


def read(wire_type: w.WireType, text: str) -> object:
    node = w.Node(attrs={"v": text})
    return w.read_member(node, "v", wire_type, w.NO_DEFAULT, w.Context(), "v")


def written(wire_type: w.WireType, value: object) -> str:
    node = w.Node()
    w.write_member(node, "v", value, wire_type, w.Context(), "v")
    return node.attrs["v"]


class Scalars(unittest.TestCase):
    def test_texts_written(self) -> None:
        for wire_type, value, text in [
                (w.BOOL, True, "true"), (w.BOOL, False, "false"),
                (w.I32, -(1 << 31), "-2147483648"), (w.U64, (1 << 64) - 1, "18446744073709551615"),
                (w.F64, -0.0, "-0"), (w.F64, math.inf, "inf"), (w.F64, -math.inf, "-inf"),
                (w.F64, math.nan, "nan"), (w.F64, 100.0, "100"), (w.F64, 0.1 + 0.2,
                                                                  "0.30000000000000004"),
                (w.F64, 5e-324, "5e-324"), (w.BYTES, b"\x00\xff", "AP8="), (w.BYTES, b"", "")]:
            with self.subTest(value=value):
                self.assertEqual(written(wire_type, value), text)
                back = read(wire_type, text)
                if isinstance(value, float) and math.isnan(value):
                    self.assertTrue(math.isnan(back))  # type: ignore[arg-type]
                else:
                    self.assertEqual(back, value)
                    self.assertEqual(type(back), type(value))

    def test_unreadable_texts_are_refused(self) -> None:
        for wire_type, text in [
                (w.BOOL, "True"), (w.BOOL, "1"), (w.I32, "2x"), (w.I32, "+1"), (w.I32, " 1"),
                (w.I32, "2147483648"), (w.I64, ""), (w.U64, "-1"), (w.U64, "18446744073709551616"),
                (w.F64, "1_0"), (w.F64, "infinity"), (w.F64, " 1"), (w.F64, "0x10"),
                (w.BYTES, "AP8"), (w.BYTES, "A P8="), (w.BYTES, "\u00e9")]:
            with self.subTest(type=type(wire_type).__name__, text=text):
                with self.assertRaises(w.DecodeError):
                    read(wire_type, text)

    def test_values_that_cannot_travel_are_refused_before_sending(self) -> None:
        for wire_type, value in [(w.I32, 1 << 31), (w.U64, -1), (w.I64, True), (w.I64, 1.0),
                                 (w.STRING, "a\0b"), (w.STRING, b"x")]:
            with self.subTest(value=value):
                with self.assertRaises((TypeError, ValueError)):
                    written(wire_type, value)


class Members(unittest.TestCase):
    def test_missing_optional_default_and_required(self) -> None:
        node, ctx = w.Node(), w.Context()
        self.assertIsNone(w.read_member(node, "v", w.Optional_(w.I32), w.NO_DEFAULT, ctx, "v"))
        self.assertEqual(w.read_member(node, "v", w.I32, 7, ctx, "v"), 7)
        with self.assertRaises(w.DecodeError) as missing:
            w.read_member(node, "v", w.I32, w.NO_DEFAULT, ctx, "M: argument v")
        self.assertEqual(str(missing.exception), "M: argument v: missing")
        # An absent optional writes nothing at all.
        w.write_member(node, "v", None, w.Optional_(w.ListOf(w.I32)), ctx, "v")
        self.assertEqual((node.attrs, node.children), ({}, []))

    def test_maps_go_in_key_order_and_read_strictly(self) -> None:
        node, ctx = w.Node(), w.Context()
        w.write_member(node, "m", {"\u00e9": 1, "b": 2, "Z": 3, "": 4}, w.MapOf(w.STRING, w.I32),
                       ctx, "m")
        self.assertEqual([e.attrs["key"] for e in node.single("m").children],
                         ["", "Z", "b", "\u00e9"])  # by their UTF-8 bytes, as std::map
        node.single("m").add("entry", {"key": "b", "value": "5"})
        with self.assertRaises(w.DecodeError) as repeated:
            w.read_member(node, "m", w.MapOf(w.STRING, w.I32), w.NO_DEFAULT, ctx, "m")
        self.assertIn("repeats a key", str(repeated.exception))

    def test_a_child_member_given_twice_is_refused(self) -> None:
        node = w.Node()
        node.add("l")
        node.add("l")
        with self.assertRaises(w.DecodeError) as twice:
            w.read_member(node, "l", w.ListOf(w.I32), w.NO_DEFAULT, w.Context(), "l")
        self.assertIn("more than once", str(twice.exception))

    def test_list_items_name_their_place(self) -> None:
        node = w.Node()
        items = node.add("l")
        items.add("item", {"value": "1"})
        items.add("item")
        with self.assertRaises(w.DecodeError) as missing:
            w.read_member(node, "l", w.ListOf(w.I32), w.NO_DEFAULT, w.Context(), "l")
        self.assertEqual(str(missing.exception), "l[1]: missing")


# A server whose one method never answers: the misbehaving peer that a
# call's own timeout is for.
HANGING_SERVER = """
import threading, ostrim_wire
class Hang:
    def Wait(self, request, response, dispatcher):
        threading.Event().wait()
ostrim_wire.serve(Hang())
"""


class PerCallTimeout(unittest.TestCase):
    def test_a_call_ends_by_its_own_timeout_and_breaks_the_client(self) -> None:
        # The server imports ostrim_wire from PYTHONPATH, as this test does.
        client = w.Client([sys.executable, "-B", "-c", HANGING_SERVER], timeout=0)
        try:
            wait = w.Method("Wait", "Wait", [], None)
            with self.assertRaises(TimeoutError):
                w.call_method(client, client.root_handle, "Hang", wait, [], timeout=0.2)
            self.assertTrue(client.broken)
            with self.assertRaises(w.WireError):
                w.call_method(client, client.root_handle, "Hang", wait, [], timeout=0.2)
        finally:
            client.close(grace=0)


if __name__ == "__main__":
    unittest.main()
