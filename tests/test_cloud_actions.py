"""The nineteen cloud actions that share one shape: each sends one named transaction with the
credentials payload and its own arguments, and turns the reply into its result form."""

import base64
import importlib
import inspect
import subprocess
import sys
import types
from collections import OrderedDict
from dataclasses import dataclass, field
from types import MappingProxyType

import pytest

from leak_cases import leak_case

import velmor.cloud.models.base as records
from velmor.cloud.services.actions.base import CloudActionBase

PACKAGE = "velmor.cloud.services.actions"
CREDENTIALS = b"caller-credentials\x00\xff"


@dataclass(frozen=True)
class P:
    name: str
    kind: str  # "text" (required, exactly str), "optional" (str | None = None) or "flag"
    keyword_only: bool = False
    default: object = None


def text(name, kw=False):
    return P(name, "text", kw)


def optional(name, kw=False):
    return P(name, "optional", kw)


def flag(name, default):
    return P(name, "flag", True, default)


@dataclass(frozen=True)
class Row:
    module: str
    cls: str
    transaction: str
    params: list
    keys: list  # request keys after "data", in the order sent
    form: str  # "reply", "details", "mapping" or "true"
    record: str | None = None
    imports: list = field(default_factory=list)

    def __str__(self):
        return self.module

    @property
    def action_class(self):
        return getattr(importlib.import_module(f"{PACKAGE}.{self.module}"), self.cls)

    @property
    def declared(self):
        return {"reply": self.record, "details": self.record, "mapping": "dict[str, Any]", "true": "bool"}[self.form]


ROWS = [
    Row("rollout_listing", "RolloutListingAction", "RolloutListing",
        [flag("list_all", True)],
        ["list_all"], "details", "RolloutListingResponse"),
    Row("rollout_change", "RolloutChangeAction", "CheckDeployStatus",
        [text("deployment_id")],
        ["deployment_id"], "details", "RolloutChangeStatusResponse"),
    Row("rollout_teardown", "RolloutTeardownAction", "DestroyAppDeploy",
        [text("deployment_id")],
        ["deployment_id"], "true"),
    Row("stage_open", "StageOpenAction", "EnvCreate",
        [text("env_name", kw=True), optional("application_name", kw=True), optional("application_uuid", kw=True)],
        ["env_name", "application_uuid", "application_name"], "reply", "StageOpenResponse"),
    Row("stage_close", "StageCloseAction", "EnvDelete",
        [text("env_name", kw=True), optional("application_name", kw=True), optional("application_uuid", kw=True)],
        ["env_name", "application_uuid", "application_name"], "reply", "StageOpenResponse"),
    Row("stage_listing", "StageListingAction", "EnvList",
        [optional("application_name", kw=True), optional("application_uuid", kw=True)],
        ["application_uuid", "application_name"], "reply", "StageListingResponse"),
    Row("vault_put", "VaultPutAction", "CreateSecret",
        [text("secret_name"), text("secret_value"), text("env_name"), optional("application_uuid"),
         optional("application_name")],
        ["secret_name", "secret_value", "env_name", "application_uuid", "application_name"], "true"),
    Row("vault_drop", "VaultDropAction", "VaultDrop",
        [text("secret_name"), text("env_name"), optional("application_uuid"), optional("application_name")],
        ["env_name", "secret_name", "application_uuid", "application_name"], "true"),
    Row("vault_listing", "VaultListingAction", "VaultListing",
        [text("env_name"), optional("application_uuid"), optional("application_name"), flag("with_values", False)],
        ["env_name", "application_uuid", "application_name", "with_values"], "details", "VaultListingDetails"),
    Row("requirement_put", "RequirementPutAction", "AddApplicationDependency",
        [text("dependency_name"), text("env_name"), optional("application_name"), optional("application_uuid")],
        ["env_name", "dependency_name", "application_uuid", "application_name"], "true"),
    Row("requirement_drop", "RequirementDropAction", "RemoveApplicationDependency",
        [text("dependency_name"), text("env_name"), optional("application_name"), optional("application_uuid")],
        ["env_name", "dependency_name", "application_uuid", "application_name"], "true"),
    Row("requirement_listing", "RequirementListingAction", "ListApplicationDependencies",
        [text("env_name"), optional("application_name"), optional("application_uuid")],
        ["env_name", "application_uuid", "application_name"], "details", "RequirementListingDetails"),
    Row("gate_put", "GatePutAction", "GatePut",
        [text("env_name"), optional("username"), optional("password"), optional("application_name"),
         optional("application_uuid")],
        ["env_name", "username", "password", "application_uuid", "application_name"], "reply", "GatePutResponse"),
    Row("gate_reveal", "GateRevealAction", "GateReveal",
        [text("env_name"), optional("application_name"), optional("application_uuid")],
        ["env_name", "application_uuid", "application_name"], "reply", "GatePutResponse"),
    Row("gate_drop", "GateDropAction", "RemoveBasicAuth",
        [text("env_name"), optional("application_name"), optional("application_uuid")],
        ["env_name", "application_uuid", "application_name"], "true"),
    Row("address_permit", "AddressPermitAction", "AddressPermit",
        [text("env_name"), optional("ip_address"), optional("application_name"), optional("application_uuid")],
        ["env_name", "ip_address", "application_uuid", "application_name"], "true"),
    Row("address_revoke", "AddressRevokeAction", "RemoveAllowlistIP",
        [text("env_name"), optional("ip_address"), optional("application_name"), optional("application_uuid")],
        ["env_name", "ip_address", "application_uuid", "application_name"], "true"),
    Row("store_reveal", "StoreRevealAction", "ExposeApplicationDB",
        [text("env_name"), optional("application_name"), optional("application_uuid"), optional("ip_address")],
        ["env_name", "application_uuid", "application_name", "ip_address"], "mapping"),
    Row("health_probe", "HealthProbeAction", "HealthProbe",
        [text("env_name"), optional("application_name"), optional("application_uuid")],
        ["env_name", "application_uuid", "application_name"], "reply", "HealthProbeResponse"),
]

TEXT_PARAMS = [(row, p) for row in ROWS for p in row.params if p.kind == "text"]


class Recording:
    """Put ahead of an action class: records the calls the action makes on its base."""

    def __init__(self, reply=None, credentials=CREDENTIALS):
        super().__init__(self._record, credentials=credentials)
        self.reply = reply
        self.sent = []
        self.events = []

    def _record(self, name, request):
        self.events.append("send")
        self.sent.append((name, request))
        if isinstance(self.reply, BaseException):
            raise self.reply
        return self.reply

    def _credentials_data(self):
        self.events.append("credentials")
        return super()._credentials_data()


def recording(row, reply=None, **kw):
    cls = type(f"Recording{row.cls}", (Recording, row.action_class), {})
    return cls(reply, **kw)


def good_reply(row):
    """A reply of the row's result form and the result it must give."""
    if row.form == "reply":
        reply = {"status": "done", "message": "ok"}
        return reply, getattr(records, row.record)(**reply)
    if row.form == "details":
        details = {"status": "done", "marker": 7}
        return {"status": "ignored", "details": details}, getattr(records, row.record)(**details)
    if row.form == "mapping":
        details = {"host": "db.internal", "port": 5432}
        return {"details": details}, details
    return None, True


def check_result(row, result, expected):
    if row.form in ("reply", "details"):
        assert type(result) is getattr(records, row.record)
        assert result.model_dump() == expected.model_dump()
    else:
        assert result is expected


def call_with(action, row, values):
    """Positional where the row allows it, keywords otherwise."""
    args = [values[p.name] for p in row.params if not p.keyword_only]
    kwargs = {p.name: values[p.name] for p in row.params if p.keyword_only}
    return action.action(*args, **kwargs)


def b64(payload):
    return base64.b64encode(payload).decode("utf-8")


# ------------------------------------------------------------------ the row's call


@pytest.mark.parametrize("row", ROWS, ids=str)
def test_every_parameter_given(row):
    reply, expected = good_reply(row)
    action = recording(row, reply)
    values = {p.name: (f"{p.name}-value" if p.kind != "flag" else 7) for p in row.params}

    result = call_with(action, row, values)

    assert action.events == ["credentials", "send"]
    [(name, request)] = action.sent
    assert name == row.transaction
    assert type(request) is dict
    assert list(request.items()) == [("data", b64(CREDENTIALS))] + [(k, values[k]) for k in row.keys]
    check_result(row, result, expected)


@pytest.mark.parametrize("row", ROWS, ids=str)
def test_left_out_parameters_are_sent_as_their_defaults(row):
    action = recording(row, good_reply(row)[0])
    given = {p.name: "given" for p in row.params if p.kind == "text"}
    action.action(**given)
    [(_, request)] = action.sent
    defaults = {p.name: p.default for p in row.params if p.kind != "text"}
    assert list(request) == ["data"] + row.keys
    assert {k: v for k, v in request.items() if k in defaults} == defaults


@pytest.mark.parametrize("row", ROWS, ids=str)
def test_untested_parameters_travel_unconverted(row):
    """Optional texts and flags take any value and are sent as the very same object."""
    action = recording(row, good_reply(row)[0])
    values = {p.name: "" if p.kind == "text" else [p.name] for p in row.params}
    call_with(action, row, values)
    [(_, request)] = action.sent
    for p in row.params:
        assert request[p.name] is values[p.name]


@pytest.mark.parametrize("row", ROWS, ids=str)
def test_signature(row):
    sig = inspect.signature(row.action_class.action)
    assert list(sig.parameters)[0] == "self"
    expected = []
    for p in row.params:
        kind = inspect.Parameter.KEYWORD_ONLY if p.keyword_only else inspect.Parameter.POSITIONAL_OR_KEYWORD
        annotation = {"text": "str", "optional": "str | None", "flag": "bool"}[p.kind]
        default = inspect.Parameter.empty if p.kind == "text" else p.default
        expected.append(inspect.Parameter(p.name, kind, default=default, annotation=annotation))
    assert list(sig.parameters.values())[1:] == expected
    assert sig.return_annotation == row.declared


@pytest.mark.parametrize("row", ROWS, ids=str)
def test_module_imports_and_class(row):
    module = importlib.import_module(f"{PACKAGE}.{row.module}")
    names = [n for n in vars(module) if not n.startswith("__")]
    middle = {"reply": [row.record], "details": [row.record], "mapping": ["Any"], "true": []}[row.form]
    assert names == ["base64", *middle, "CloudActionBase", row.cls]
    cls = row.action_class
    assert cls.__bases__ == (CloudActionBase,)
    assert cls.__doc__ is None
    assert [n for n in vars(cls) if not n.startswith("__")] == ["action"]
    assert cls.action.__qualname__ == f"{row.cls}.action"
    assert cls.action.__module__ == f"{PACKAGE}.{row.module}"


# ------------------------------------------------------------------ refusals before anything runs


class Text(str):
    pass


@pytest.mark.parametrize("bad", [None, Text("x"), 5], ids=["none", "str-subclass", "number"])
@pytest.mark.parametrize("row,param", TEXT_PARAMS, ids=[f"{r}-{p.name}" for r, p in TEXT_PARAMS])
def test_text_parameter_must_be_exactly_str(row, param, bad):
    action = recording(row)
    values = {p.name: "ok" for p in row.params}
    values[param.name] = bad
    with pytest.raises(TypeError) as caught:
        call_with(action, row, values)
    assert str(caught.value) == (
        f"Argument '{param.name}' has incorrect type (expected str, got {type(bad).__name__})")
    assert action.events == []


@pytest.mark.parametrize("row", [r for r in ROWS if sum(p.kind == "text" for p in r.params) > 1], ids=str)
def test_only_the_first_wrong_text_is_reported(row):
    action = recording(row)
    with pytest.raises(TypeError, match=f"^Argument '{row.params[0].name}' "):
        call_with(action, row, {p.name: None for p in row.params})
    assert action.events == []


def positional_counts(row):
    most = 1 + sum(not p.keyword_only for p in row.params)
    least = 1 + sum(not p.keyword_only and p.kind == "text" for p in row.params)
    return least, most


@pytest.mark.parametrize("row", ROWS, ids=str)
def test_too_many_positional_arguments(row):
    least, most = positional_counts(row)
    action = recording(row)
    with pytest.raises(TypeError) as caught:
        action.action(*["x"] * most)
    plural = "" if most == 1 else "s"
    assert str(caught.value) == (
        f"action() takes {'exactly' if least == most else 'at most'} {most} positional argument{plural} "
        f"({most + 1} given)")
    assert action.events == []


@pytest.mark.parametrize("row", [r for r in ROWS if any(p.kind == "text" for p in r.params)], ids=str)
def test_missing_required_argument(row):
    least, most = positional_counts(row)
    action = recording(row)
    with pytest.raises(TypeError) as caught:
        action.action()
    if least > 1:
        expected = f"action() takes {'exactly' if least == most else 'at least'} {least} positional arguments (1 given)"
    else:
        expected = f"action() needs keyword-only argument {row.params[0].name}"
    assert str(caught.value) == expected
    assert action.events == []


@pytest.mark.parametrize("row", ROWS, ids=str)
def test_unknown_keyword(row):
    action = recording(row)
    with pytest.raises(TypeError, match=r"^action\(\) got an unexpected keyword argument 'env'$"):
        action.action(**{p.name: "x" for p in row.params if p.kind == "text"}, env="x")
    assert action.events == []


# ------------------------------------------------------------------ result forms


def row_of(module):
    return next(r for r in ROWS if r.module == module)


class Pairs:
    """A mapping that is not a dict."""

    def __init__(self, items):
        self._items = dict(items)

    def keys(self):
        return self._items.keys()

    def __getitem__(self, key):
        return self._items[key]


@pytest.mark.parametrize(
    "reply",
    [OrderedDict(status="s"), MappingProxyType({"status": "s"}), Pairs({"status": "s"}), [("status", "s")]],
    ids=["ordered-dict", "proxy", "mapping", "pairs"])
def test_reply_record_copies_any_mapping_or_pairs(reply):
    action = recording(row_of("gate_put"), reply)
    assert action.action("e") == records.GatePutResponse(status="s")


def test_reply_record_is_built_from_a_copy():
    reply = {"status": "s", "details": {"k": 1}}
    seen = []

    def record(**entries):
        seen.append(entries)
        entries["status"] = "changed"
        return "record"

    module = importlib.import_module(f"{PACKAGE}.gate_put")
    action = recording(row_of("gate_put"), reply)
    with pytest.MonkeyPatch.context() as mp:
        mp.setattr(module, "GatePutResponse", record)
        assert action.action("e") == "record"
    assert seen == [{"status": "changed", "details": {"k": 1}}]
    assert reply == {"status": "s", "details": {"k": 1}}


@pytest.mark.parametrize("module", ["gate_put", "stage_listing", "health_probe"])
def test_reply_record_refuses_none(module):
    row = row_of(module)
    action = recording(row, None)
    with pytest.raises(TypeError, match=r"^argument after \*\* must be a mapping, not NoneType$"):
        call_with(action, row, {p.name: "x" for p in row.params})
    assert action.events == ["credentials", "send"]


def test_reply_record_refuses_what_the_mapping_constructor_refuses():
    action = recording(row_of("gate_put"), 5)
    with pytest.raises(TypeError, match="'int' object is not iterable"):
        action.action("e")


@pytest.mark.parametrize("module", ["rollout_listing", "vault_listing", "requirement_listing", "store_reveal"])
def test_details_missing(module):
    row = row_of(module)
    action = recording(row, {"status": "done"})
    with pytest.raises(KeyError) as caught:
        call_with(action, row, {p.name: "x" for p in row.params})
    assert caught.value.args == ("details",)


@pytest.mark.parametrize("module", ["rollout_change", "store_reveal"])
def test_details_of_a_reply_that_cannot_be_subscripted(module):
    row = row_of(module)
    action = recording(row, None)
    with pytest.raises(TypeError, match="'NoneType' object is not subscriptable"):
        call_with(action, row, {p.name: "x" for p in row.params})


@pytest.mark.parametrize("module", ["rollout_listing", "rollout_change", "vault_listing", "requirement_listing"])
@pytest.mark.parametrize(
    "details,expected",
    [({}, {}), (MappingProxyType({"status": "s"}), {"status": "s"}), ([("status", "s")], {"status": "s"})],
    ids=["empty", "proxy", "pairs"])
def test_details_record_from_any_mapping(module, details, expected):
    row = row_of(module)
    action = recording(row, {"details": details})
    result = call_with(action, row, {p.name: "x" for p in row.params})
    assert result == getattr(records, row.record)(**expected)


def test_details_record_refuses_none():
    row = row_of("vault_listing")
    action = recording(row, {"details": None})
    with pytest.raises(TypeError, match=r"^argument after \*\* must be a mapping, not NoneType$"):
        action.action("e")


class DictSub(dict):
    pass


@pytest.mark.parametrize(
    "details", [[1], "text", DictSub(a=1), MappingProxyType({})], ids=["list", "str", "dict-sub", "proxy"])
def test_details_mapping_must_be_exactly_a_dict(details):
    action = recording(row_of("store_reveal"), {"details": details})
    with pytest.raises(TypeError) as caught:
        action.action("e")
    assert str(caught.value) == f"Expected dict, got {type(details).__name__}"
    assert action.events == ["credentials", "send"]


@pytest.mark.parametrize("details", [None, {}, {"host": "h"}], ids=["none", "empty", "filled"])
def test_details_mapping_is_returned_itself(details):
    action = recording(row_of("store_reveal"), {"details": details})
    assert action.action("e") is details


@pytest.mark.parametrize("module", [r.module for r in ROWS if r.form == "true"])
@pytest.mark.parametrize("reply", [None, {}, "anything"], ids=["none", "empty", "text"])
def test_true_form_never_reads_the_reply(module, reply):
    row = row_of(module)
    action = recording(row, reply)
    assert call_with(action, row, {p.name: "x" for p in row.params}) is True


# ------------------------------------------------------------------ the base class and the module's names


@pytest.mark.parametrize("row", ROWS, ids=str)
def test_order_of_base_calls_and_lookups(row, monkeypatch):
    """Credentials, then execute_transaction looked up, then base64, then the send."""
    events = []
    module = importlib.import_module(f"{PACKAGE}.{row.module}")

    class Spy(row.action_class):
        def __getattribute__(self, name):
            if name in ("_credentials_data", "execute_transaction"):
                events.append(f"lookup {name}")
            return super().__getattribute__(name)

    def encode(payload):
        events.append("b64encode")
        return base64.b64encode(payload)

    def transport(name, request):
        events.append("send")
        return good_reply(row)[0]

    monkeypatch.setattr(module, "base64", types.SimpleNamespace(b64encode=encode))
    call_with(Spy(transport, credentials=b"c"), row, {p.name: "x" for p in row.params})
    assert events == ["lookup _credentials_data", "lookup execute_transaction", "b64encode", "send"]


def test_names_are_read_from_the_module_at_the_moment_of_use(monkeypatch):
    module = importlib.import_module(f"{PACKAGE}.vault_listing")
    monkeypatch.setattr(module, "base64", types.SimpleNamespace(b64encode=lambda payload: b"ENCODED"))
    monkeypatch.setattr(module, "VaultListingDetails", lambda **entries: ("record", entries))
    action = recording(row_of("vault_listing"), {"details": {"secrets": []}})
    assert action.action("e") == ("record", {"secrets": []})
    assert action.sent[0][1]["data"] == "ENCODED"


@pytest.mark.parametrize("payload", [b"", b"\x00\x01\x02\xfd\xfe\xff" * 3])
def test_payload_is_standard_base64_text(payload):
    action = recording(row_of("gate_drop"), credentials=payload)
    action.action("e")
    assert action.sent[0][1]["data"] == base64.b64encode(payload).decode("ascii")


def test_a_payload_the_encoder_refuses_sends_nothing():
    class TextCredentials(row_of("gate_drop").action_class):
        def _credentials_data(self):
            return "not bytes"

    sent = []
    with pytest.raises(TypeError):
        TextCredentials(lambda *a: sent.append(a)).action("e")
    assert sent == []


@pytest.mark.parametrize("row", [row_of("gate_put"), row_of("vault_put"), row_of("store_reveal")], ids=str)
def test_errors_of_the_transaction_reach_the_caller_unchanged(row):
    error = ConnectionError("service down")
    action = recording(row, error)
    with pytest.raises(ConnectionError) as caught:
        call_with(action, row, {p.name: "x" for p in row.params})
    assert caught.value is error
    assert caught.value.__traceback__ is not None


def test_errors_of_the_credentials_reach_the_caller_unchanged():
    error = PermissionError("no login")

    class NoLogin(row_of("gate_put").action_class):
        def _credentials_data(self):
            raise error

    sent = []
    with pytest.raises(PermissionError) as caught:
        NoLogin(lambda *a: sent.append(a)).action("e")
    assert caught.value is error
    assert sent == []


def test_a_failed_import_fails_the_load():
    script = (
        "import velmor.cloud.models.base as b\n"
        "del b.GatePutResponse\n"
        "try:\n"
        "    import velmor.cloud.services.actions.gate_put\n"
        "except ImportError as e:\n"
        "    print(e.msg)\n")
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True).stdout
    assert out.startswith("cannot import name 'GatePutResponse' from 'velmor.cloud.models.base'")


# ------------------------------------------------------------------ reference leaks


def test_no_reference_leak_on_the_call_path(assert_no_leak):
    class Quiet(row_of("gate_put").action_class):
        def _credentials_data(self):
            return b"creds"

        def execute_transaction(self, name, request):
            return reply

    reply = {"status": "s"}
    env, user, uuid = "env-" + str(id(reply)), "user-" + str(id(reply)), object()
    action = Quiet(print)
    assert_no_leak(lambda: action.action(env, user, application_uuid=uuid), env, user, uuid, reply, action)


def test_no_reference_leak_on_refusal_and_failure(assert_no_leak):
    bad = Text("e")
    action = recording(row_of("store_reveal"), {"details": [1]})

    def refused():
        for value in (bad, "e"):
            try:
                action.action(value, None, bad)
            except TypeError:
                pass
        action.sent.clear()
        action.events.clear()

    assert_no_leak(refused, bad, action)


# ------------------------------------------------------------------ leak pass scenarios


class Replying:
    """Put ahead of an action class: answers every transaction with the same reply, keeps nothing."""

    def _credentials_data(self):
        return CREDENTIALS

    def execute_transaction(self, name, request):
        if isinstance(self.reply, type):
            raise self.reply("service down")  # a new one each time: a raised one keeps its traceback
        return self.reply


def replying(row, reply):
    action = type(f"Replying{row.cls}", (Replying, row.action_class), {})(print)
    action.reply = reply
    return action


def register_row(row):
    operation = f"{PACKAGE}.{row.module}:{row.cls}.action"
    values = {p.name: f"{p.name}-value" if p.kind != "flag" else True for p in row.params}

    @leak_case(operation)
    def _(folder):
        action = replying(row, good_reply(row)[0])
        return lambda: call_with(action, row, values), (action, *values.values())

    @leak_case(operation, "the transaction fails", expect=(ConnectionError,))
    def _(folder):
        action = replying(row, ConnectionError)
        return lambda: call_with(action, row, values), (action, *values.values())


for leak_row in ROWS:
    register_row(leak_row)
