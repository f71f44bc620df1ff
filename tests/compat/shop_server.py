#!/usr/bin/env python3
"""A shop server on whichever version of the generated `shop` module is on
the path: it answers each method from the arguments it was given."""

import sys
from typing import Any

import ostrim_wire
import shop


class Shop(shop.ShopServer):
    def Price(self, item: Any, *rest: Any) -> int:
        if item.name == "gone":
            raise shop.SoldOut("sold out", item=item.name)
        return 100 if item.size == shop.Size.small else 200

    def Order(self, name: str, count: int, *rest: Any) -> int:
        return count * 10

    def Ping(self) -> str:
        return "pong"

    def Hours(self) -> str:
        return "9-5"


if __name__ == "__main__":
    sys.exit(ostrim_wire.serve(Shop()))
