#!/usr/bin/env python3
"""The all-features interface served from Python with the generated module:
the same answers as the C++ server of the transports test, so that the C++
client's test body runs against it unchanged. It sees no caller's deadline:
Remaining() answers -1."""

import sys
from typing import Optional

import allfeatures as af
import ostrim_wire


class Cell(af.CellServer):
    def __init__(self, start: int, root: "AllFeatures") -> None:
        self.value = start
        self.root = root
        root.live += 1

    def Add(self, by: int = 1) -> int:
        self.value += by
        return self.value

    def Get(self) -> int:
        return self.value

    def on_release(self) -> None:
        self.root.live -= 1


class AllFeatures(af.AllFeaturesServer):
    def __init__(self) -> None:
        self.live = 0

    def Mirror(self, sample: af.Sample) -> af.Sample:
        return sample

    def Greet(self, name: str = "world", times: int = 2) -> str:
        return ("hello %s;" % name) * times

    def Describe(self, note: af.Note) -> str:
        return "%s:%s" % (note.title, note.urgency.name)

    def delete(self, class_: str) -> bool:
        return class_ == "yes"

    def Fail(self, code: int, key: Optional[str]) -> int:
        if code < 0:
            raise RuntimeError("not a declared error")
        if key is not None:
            raise af.Missing("no such key", code=code, key=key)
        if code > 0:
            raise af.StoreError("store failed", code=code)
        return code

    def Forget(self, key: str) -> None:
        if not key:
            raise ValueError("nothing to forget")

    def Remaining(self) -> int:
        return -1

    def NewCell(self, start: int) -> af.CellServer:
        return Cell(start, self)

    def Total(self, first: af.CellServer, second: af.CellServer) -> int:
        return first.Get() + second.Get()

    def LiveCells(self) -> int:
        return self.live


if __name__ == "__main__":
    sys.exit(ostrim_wire.serve(AllFeatures()))
