"""The generated Python client of the all-features interface against the C++
server of the transports test (OSTRIM_ALLFEATURES_SERVER), over the process
wire: every type at its edges, defaults, errors with fields, and objects
handed out, passed back and released on the server."""

import gc
import math
import os
import sys
import unittest

import allfeatures as af
import ostrim_wire

SERVER = os.environ.get("OSTRIM_ALLFEATURES_SERVER")


def edges() -> af.Sample:
    return af.Sample(
        flag=True, small=-(1 << 31), big=-(1 << 63), huge=(1 << 64) - 1, real=-0.0,
        text="a\r\tb\n<>&\"' \u00e9\u20ac\U0001F600", data=bytes(range(256)) * 4096,
        urgency=af.Urgency.high, numbers=[(1 << 63) - 1, 0, -1],
        notes=[af.Note(title="", urgency=af.Urgency.low), af.Note(title="second",
                                                                 urgency=af.Urgency.high)],
        scores={"": math.inf, "nan": math.nan, "tiny": 5e-324, "third": 0.1 + 0.2,
                "down": -math.inf, "\u00e9": 1.0},
        byId={-5: af.Note(title="neg"), (1 << 31) - 1: af.Note(title="max",
                                                              urgency=af.Urgency.low)},
        maybe="", maybeNote=af.Note(title="inner", urgency=af.Urgency.high), weight=1e300)


def same_real(a: float, b: float) -> bool:
    return (math.isnan(a) and math.isnan(b)) or (a == b and math.copysign(1, a) ==
                                                 math.copysign(1, b))


@unittest.skipUnless(SERVER, "OSTRIM_ALLFEATURES_SERVER names the C++ server")
class AgainstTheCppServer(unittest.TestCase):
    def setUp(self) -> None:
        self.client = ostrim_wire.Client([SERVER])
        self.api = af.AllFeaturesProxy(self.client, self.client.root_handle)

    def tearDown(self) -> None:
        self.assertEqual(self.client.close(), 0)

    def assert_same(self, a: af.Sample, b: af.Sample) -> None:
        for name in ("flag", "small", "big", "huge", "text", "data", "urgency", "numbers",
                     "notes", "byId", "maybe", "maybeNote"):
            self.assertEqual(getattr(a, name), getattr(b, name), name)
        self.assertTrue(same_real(a.real, b.real))
        self.assertTrue(same_real(a.weight, b.weight))
        self.assertEqual(sorted(a.scores), sorted(b.scores))
        for key in a.scores:
            self.assertTrue(same_real(a.scores[key], b.scores[key]), key)

    def test_every_type_at_its_edges_comes_back_exactly(self) -> None:
        self.assert_same(self.api.Mirror(edges()), edges())
        empty = self.api.Mirror(af.Sample())
        self.assert_same(empty, af.Sample())
        self.assertIsNone(empty.maybe)  # absent, not empty
        self.assertEqual(empty.weight, 1.5)

    def test_defaults_keywords_and_no_result(self) -> None:
        self.assertEqual(self.api.Greet(), "hello world;hello world;")
        self.assertEqual(self.api.Greet("you", 1), "hello you;")
        self.assertEqual(self.api.Greet(times=1, name="kw"), "hello kw;")
        self.assertTrue(self.api.delete("yes"))
        self.assertFalse(self.api.delete(class_="no"))
        self.assertIsNone(self.api.Forget("k"))
        # The method's @timeout is the default of its timeout=.
        self.assertEqual(af.AllFeaturesProxy.Remaining.__kwdefaults__, {"timeout": 20.0})
        self.api.Remaining(timeout=5)

    def test_errors_keep_their_class_and_fields(self) -> None:
        self.assertEqual(self.api.Fail(0, None), 0)
        with self.assertRaises(af.StoreError) as caught:
            self.api.Fail(7, None)
        self.assertIs(type(caught.exception), af.StoreError)
        self.assertEqual((caught.exception.message, caught.exception.code), ("store failed", 7))
        with self.assertRaises(af.Missing) as missing:
            self.api.Fail(3, "k&<")
        self.assertIsInstance(missing.exception, af.StoreError)
        self.assertEqual((missing.exception.message, missing.exception.code,
                          missing.exception.key), ("no such key", 3, "k&<"))
        with self.assertRaises(ostrim_wire.RemoteError) as other:
            self.api.Fail(-1, None)
        self.assertEqual((other.exception.type_name, other.exception.message),
                         ("std::exception", "not a declared error"))
        with self.assertRaises(ostrim_wire.RemoteError) as forget:
            self.api.Forget("")
        self.assertEqual(forget.exception.message, "nothing to forget")

    def test_bad_values_are_refused_before_sending(self) -> None:
        with self.assertRaises(ValueError) as nul:
            self.api.Greet("a\0b")
        self.assertIn("name", str(nul.exception))
        self.assertIn("bytes", str(nul.exception))
        with self.assertRaises(ValueError):
            self.api.Mirror(af.Sample(small=1 << 31))
        # Nothing was sent: the connection still serves.
        self.assertEqual(self.api.Greet("x", 1), "hello x;")

    def test_a_malformed_request_names_method_and_argument(self) -> None:
        answer = self.client.invoke(self.client.request(self.client.root_handle, "Greet",
                                                        {"times": "2x"}))
        message = answer.single("__api_internal_err").attrs["msg"]
        for part in ("AllFeatures", "Greet", "times"):
            self.assertIn(part, message)

    def test_objects_are_handed_out_passed_back_and_released(self) -> None:
        self.assertEqual(self.api.LiveCells(), 0)
        with self.api.NewCell(5) as first:
            second = self.api.NewCell(-2)
            self.assertEqual(self.api.LiveCells(), 2)
            self.assertEqual(first.Add(3), 8)
            self.assertEqual(second.Add(), -1)
            self.assertEqual(self.api.Total(first, second), 7)
            not_a_cell = af.CellProxy(self.client, self.client.root_handle)
            with self.assertRaises((ostrim_wire.InternalError, ostrim_wire.ApiError)):
                self.api.Total(first, not_a_cell)
            del second  # released when collected
            gc.collect()
            self.assertEqual(self.api.LiveCells(), 1)
        self.assertEqual(self.api.LiveCells(), 0)
        first.close()  # once only
        with self.assertRaises((ostrim_wire.InternalError, ostrim_wire.ApiError)):
            first.Get()  # its handle names nothing any more


if __name__ == "__main__":
    unittest.main()
