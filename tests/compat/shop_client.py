#!/usr/bin/env python3
"""Calls every method of the `shop` module on the path that the other
version also declares, on the server started by the command in argv, and
prints one JSON line per call: its name and "ok" or the failure."""

import json
import sys

import ostrim_wire
import shop

SHARED = ("Price", "Order", "Ping")


def main() -> int:
    with ostrim_wire.Client(sys.argv[1:]) as client:
        api = shop.ShopProxy(client, client.root_handle)
        calls = {
            "Price": lambda: api.Price(shop.Item(name="pen")),
            "Order": lambda: api.Order("pen", 2, *(["home"] if hasattr(shop, "Closed") else [])),
            "Ping": lambda: api.Ping(),
        }
        for name in SHARED:
            try:
                calls[name]()
                outcome = "ok"
            except (ostrim_wire.ApiError, ostrim_wire.InternalError) as e:
                outcome = "%s: %s" % (type(e).__name__, e)
            print(json.dumps({"call": name, "outcome": outcome}))
    return 0


if __name__ == "__main__":
    sys.exit(main())
