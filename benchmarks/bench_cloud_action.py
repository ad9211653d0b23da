"""Times GatePutAction.action against a plain-Python class doing the same steps.

Both sit on a trivial base (constant credentials, a transaction that returns a constant reply),
so what is timed is the action's own call path: binding and the text test, the credentials, the
Base64 text, the request mapping, the transaction call and the reply record. It runs twice: with
the reply record as shipped, and with a trivial record put in place of it in both modules, which
leaves the call path alone on the clock. A third run puts C-level callables in place of the
base's two methods, the encoder and the record, so that no Python function is called at all:
what is left is the action's own work on either side.

The calls run in interleaved rounds; the best round of each side gives the per-call figure, so a
busy machine skews the ratio less.

    python3.11 benchmarks/bench_cloud_action.py [calls]
"""

import base64
import sys
import time
import types

import velmor.cloud.services.actions.gate_put as native_module
from velmor.cloud.models.base import GatePutResponse
from velmor.cloud.services.actions.base import CloudActionBase

REPLY = {"status": "ok", "message": "added"}


class TrivialBase(CloudActionBase):
    def __init__(self):
        super().__init__(print)

    def _credentials_data(self):
        return b"user:secret"

    def execute_transaction(self, name, request):
        return REPLY


class NativeGatePut(native_module.GatePutAction, TrivialBase):
    pass


class PlainGatePutAction(TrivialBase):
    def action(
        self,
        env_name: "str",
        username: "str | None" = None,
        password: "str | None" = None,
        application_name: "str | None" = None,
        application_uuid: "str | None" = None,
    ) -> "GatePutResponse":
        if type(env_name) is not str:
            raise TypeError(
                f"Argument 'env_name' has incorrect type (expected str, got {type(env_name).__name__})")
        data = self._credentials_data()
        response = self.execute_transaction(
            "GatePut",
            {
                "data": base64.b64encode(data).decode("utf-8"),
                "env_name": env_name,
                "username": username,
                "password": password,
                "application_uuid": application_uuid,
                "application_name": application_name,
            },
        )
        return GatePutResponse(**response)


class TrivialRecord:
    def __init__(self, **entries):
        self.entries = entries


class CLevelBase(CloudActionBase):
    def __init__(self):
        super().__init__(print)

    _credentials_data = staticmethod(b"user:secret".__bytes__)
    execute_transaction = staticmethod({"GatePut": REPLY}.get)


class CLevelNative(native_module.GatePutAction, CLevelBase):
    pass


class CLevelPlain(CLevelBase):
    action = PlainGatePutAction.action


# b64encode(s) is b2a_base64(s, newline=False); a C-level stand-in of the same shape.
C_LEVEL_BASE64 = types.SimpleNamespace(b64encode=bytes)

ROUNDS = 20


def timed(action, calls):
    call = action.action
    start = time.perf_counter()
    for _ in range(calls):
        call("env", "user", "secret", application_uuid="uuid")
    return time.perf_counter() - start


def compare(label, native, plain, calls):
    assert type(native.action("env")) is type(plain.action("env"))
    per_round = calls // ROUNDS
    timed(native, per_round), timed(plain, per_round)  # warm up
    native_rounds, plain_rounds = [], []
    for _ in range(ROUNDS):
        native_rounds.append(timed(native, per_round))
        plain_rounds.append(timed(plain, per_round))
    native_s, plain_s = sum(native_rounds), sum(plain_rounds)
    native_ns, plain_ns = min(native_rounds) / per_round * 1e9, min(plain_rounds) / per_round * 1e9
    print(f"{label}\n  native {native_s:.3f} s, plain Python {plain_s:.3f} s, ratio plain/native {plain_s / native_s:.2f}"
          f"\n  best round: native {native_ns:.0f} ns/call, plain Python {plain_ns:.0f} ns/call, "
          f"ratio {plain_ns / native_ns:.2f}")


def use(record, encoder):
    """Puts record and encoder in place in both modules."""
    global GatePutResponse, base64
    GatePutResponse = native_module.GatePutResponse = record
    base64 = native_module.base64 = encoder


def main():
    calls = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    shipped = (GatePutResponse, base64)
    print(f"{calls:,} calls of GatePutAction.action on each side")
    try:
        compare("reply record as shipped", NativeGatePut(), PlainGatePutAction(), calls)
        use(TrivialRecord, shipped[1])
        compare("trivial reply record", NativeGatePut(), PlainGatePutAction(), calls)
        use(dict, C_LEVEL_BASE64)
        compare("base, encoder and record at C level", CLevelNative(), CLevelPlain(), calls)
    finally:
        use(*shipped)


if __name__ == "__main__":
    main()
