"""Cloud actions: GatePut, VaultListing and GateDrop, each with the stand-in base as shipped (a
Python transport answering at once, the pydantic reply record), and again with every outside
call made a C function (credentials, transaction, encoder, record), which leaves the action's own
work on the clock."""

import types

REPLIES = {
    "GatePut": {"status": "ok", "message": "added"},
    "VaultListing": {"status": "ok", "details": {"secrets": [], "env_name": "env"}},
    "RemoveBasicAuth": {"status": "ok"},
}

# b64encode(s) gives bytes, decoded as UTF-8 by the action: bytes(s) has the same shape, in C.
C_LEVEL_BASE64 = types.SimpleNamespace(b64encode=bytes)

ACTIONS = [
    # module, class, record global or None, the call
    ("gate_put", "GatePutAction", "GatePutResponse",
     lambda action: action("env", "user", "secret", application_uuid="uuid")),
    ("vault_listing", "VaultListingAction", "VaultListingDetails",
     lambda action: action("env", application_name="app", with_values=True)),
    ("gate_drop", "GateDropAction", None, lambda action: action("env", "app")),
]


def loop(action, call, module=None, replaced=()):
    """run(n): n calls, with the module's names in `replaced` swapped in for the run."""
    def run(n):
        saved = {name: getattr(module, name) for name, _ in replaced}
        for name, value in replaced:
            setattr(module, name, value)
        try:
            for _ in range(n):
                call(action)
        finally:
            for name, value in saved.items():
                setattr(module, name, value)
    return run


def cases(side):
    found = []
    for short, class_name, record, call in ACTIONS:
        module = side.module(short)
        cls = getattr(module, class_name)
        action = cls(lambda name, request: REPLIES[name], credentials=b"user:secret")
        found.append((f"action {class_name}", loop(action.action, call)))

        class CLevel(cls):
            _credentials_data = staticmethod(b"user:secret".__bytes__)
            execute_transaction = staticmethod(REPLIES.get)

        replaced = [("base64", C_LEVEL_BASE64)] + ([(record, dict)] if record else [])
        found.append((f"action {class_name}, C-level outside calls",
                      loop(CLevel(print).action, call, module, replaced)))
    return found
