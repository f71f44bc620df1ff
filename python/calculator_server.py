#!/usr/bin/env python3
"""The Calculator interface of examples/calculator served from Python: the
same methods and the same request, result and error layout, so that the C++
proxies call it as they call examples/calculator_server."""

import sys

import ostrim_wire


class CalculatorError(Exception):
    """Sent as "__exception_obj" with "type" "CalculatorError"."""


class Counter:
    def __init__(self):
        self.value = 0

    def Increment(self, request, response, dispatcher):
        self.value += int(request.attrs["by"])
        response.attrs["result"] = str(self.value)


class Calculator:
    def Add(self, request, response, dispatcher):
        response.attrs["result"] = str(int(request.attrs["a"]) + int(request.attrs["b"]))

    def Divide(self, request, response, dispatcher):
        a, b = int(request.attrs["a"]), int(request.attrs["b"])
        if b == 0:
            raise CalculatorError("Division by zero")
        quotient = abs(a) // abs(b)  # towards zero, as in C++
        response.attrs["result"] = str(quotient if (a < 0) == (b < 0) else -quotient)

    def Echo(self, request, response, dispatcher):
        response.attrs["result"] = request.attrs["text"]

    def CreateCounter(self, request, response, dispatcher):
        response.attrs["result"] = str(dispatcher.add(Counter()))


if __name__ == "__main__":
    sys.exit(ostrim_wire.serve(Calculator()))
