"""The deploy action: confirmation, the archive of the current folder, the deploy transaction,
the redeploy offer and the deploy's address."""

import base64
import inspect
import io
import os
import shutil
import tempfile
import zipfile
from pathlib import Path
from types import MappingProxyType

import pytest

from leak_cases import leak_case

import velmor.cloud.services.actions.rollout_start as rollout_start
from velmor.cloud.services.actions.base import CloudActionBase
from velmor.errors import VelmorCloudAlreadyDeployedError

RolloutStartAction = rollout_start.RolloutStartAction

DEPLOY_PROMPT = "Do you want to deploy your app? (y/N): "
REDEPLOY_PROMPT = "Deploy already exists. Do you want to redeploy your app? (y/N): "
IN_PROGRESS = "Deploy is in progress now. After a few minutes, you can check the status of your deploy."
CREDENTIALS = b"caller-credentials"
REPLY = {"details": {"domain_url": "https://api.example.test/", "application_uuid": "u-1"}}
REQUEST_KEYS = ["data", "zip_archive", "deploy_type", "env_name", "from_env", "lakehouse_type", "application_uuid",
                "application_name"]


@pytest.fixture(autouse=True)
def folder(tmp_path, monkeypatch):
    """Every test runs in a current folder holding an application, with a temporary area of its
    own to watch."""
    app = tmp_path / "project"
    (app / "src" / "pkg").mkdir(parents=True)
    (app / "src" / "main.py").write_text("print('hi')\n")
    (app / "src" / "pkg" / "util.py").write_text("X = 1\n")
    (app / "requirements.txt").write_text("pydantic\n")
    scratch = tmp_path / "scratch"
    scratch.mkdir()
    monkeypatch.chdir(app)
    monkeypatch.setattr(tempfile, "tempdir", str(scratch))
    return app


def scratch_entries():
    return sorted(p.name for p in Path(tempfile.gettempdir()).iterdir())


class Deploy(RolloutStartAction):
    """Answers prompts from a list, records what it shows and sends, and what lay in the folder."""

    def __init__(self, answers=(), replies=(REPLY,), credentials=CREDENTIALS):
        super().__init__(self._record, credentials=credentials)
        self.answers = list(answers)
        self.replies = list(replies)
        self.prompts, self.printed, self.sent, self.events = [], [], [], []

    def _state(self):
        return {"app.zip": os.path.exists("app.zip"), "scratch": scratch_entries()}

    def _input(self, prompt):
        self.prompts.append(prompt)
        self.events.append(("input", self._state()))
        return self.answers.pop(0)

    def _print(self, message):
        self.printed.append(message)
        return "ignored"

    def _credentials_data(self):
        self.events.append(("credentials", self._state()))
        return super()._credentials_data()

    def _record(self, name, request):
        self.events.append(("send", self._state()))
        self.sent.append((name, request, list(request.items())))
        reply = self.replies.pop(0)
        if isinstance(reply, BaseException):
            raise reply
        return reply


def deploy(action, **kw):
    return action.action("docker", "delta", "dev", **kw)


NOTHING = {"app.zip": False, "scratch": []}


# ------------------------------------------------------------------ the road of a deploy


def test_deploy_sends_the_archive_then_shows_the_address(folder):
    action = Deploy(answers=["y"])
    assert deploy(action, from_env="prod", application_uuid="u-9", application_name="shop") is True

    assert action.prompts == [DEPLOY_PROMPT]
    assert action.events == [("input", NOTHING), ("credentials", NOTHING), ("send", NOTHING)]
    [(name, request, items)] = action.sent
    assert name == "CreateAppDeploy"
    assert type(request) is dict
    assert [k for k, _ in items] == REQUEST_KEYS
    assert items[0] == ("data", base64.b64encode(CREDENTIALS).decode("utf-8"))
    assert items[2:] == [("deploy_type", "docker"), ("env_name", "dev"), ("from_env", "prod"),
                         ("lakehouse_type", "delta"), ("application_uuid", "u-9"), ("application_name", "shop")]
    archive = zipfile.ZipFile(io.BytesIO(base64.b64decode(request["zip_archive"], validate=True)))
    files = {n for n in archive.namelist() if not n.endswith("/")}
    assert files == {"app/src/main.py", "app/src/pkg/util.py", "app/requirements.txt"}
    assert all(n.startswith("app/") for n in archive.namelist())
    assert archive.read("app/src/pkg/util.py") == b"X = 1\n"
    assert action.printed == [IN_PROGRESS, "Your API domain: https://api.example.test/"]
    assert not (folder / "app.zip").exists()
    assert scratch_entries() == []


def test_left_out_texts_are_sent_as_none(folder):
    action = Deploy()
    deploy(action, no_input=True)
    [(_, request, _)] = action.sent
    assert list(request) == REQUEST_KEYS
    assert (request["from_env"], request["application_uuid"], request["application_name"]) == (None, None, None)
    assert action.prompts == []


def test_an_existing_archive_is_replaced_and_deleted(folder):
    (folder / "app.zip").write_bytes(b"stale")
    action = Deploy()
    deploy(action, no_input=True)
    archive = base64.b64decode(action.sent[0][1]["zip_archive"])
    assert archive != b"stale" and zipfile.is_zipfile(io.BytesIO(archive))
    assert not (folder / "app.zip").exists()


# ------------------------------------------------------------------ prompts


@pytest.mark.parametrize("answer", ["y", "Y"])
def test_first_prompt_accepts_y_in_either_case(folder, answer):
    action = Deploy(answers=[answer])
    assert deploy(action) is True
    assert len(action.sent) == 1


@pytest.mark.parametrize("answer", ["yes", " y ", "", "n", "N", "Yes"])
def test_first_prompt_declines_anything_else_before_touching_files(folder, answer, monkeypatch):
    copied = []
    monkeypatch.setattr(shutil, "copytree", lambda *a: copied.append(a))
    action = Deploy(answers=[answer])
    assert deploy(action) is False
    assert action.events == [("input", NOTHING)]
    assert copied == [] and action.sent == [] and action.printed == []


def test_first_prompt_answer_of_none_fails_at_lower_casing(folder):
    action = Deploy(answers=[None])
    with pytest.raises(AttributeError, match="'NoneType' object has no attribute 'lower'"):
        deploy(action)
    assert action.events == [("input", NOTHING)]


@pytest.mark.parametrize("method,prompt", [("want_deploy_input", DEPLOY_PROMPT),
                                           ("want_redeploy_input", REDEPLOY_PROMPT)])
def test_prompt_methods_return_the_answer_which_must_be_text_or_none(method, prompt):
    action = Deploy(answers=["Maybe", None, 5, b"y"])
    ask = getattr(action, method)
    assert ask() == "Maybe"
    assert ask() is None
    with pytest.raises(TypeError, match="^Expected unicode, got int$"):
        ask()
    with pytest.raises(TypeError, match="^Expected unicode, got bytes$"):
        ask()
    assert action.prompts == [prompt] * 4


def test_prompts_are_looked_up_on_the_instance(folder):
    class Asked(Deploy):
        def want_deploy_input(self):
            self.prompts.append("own")
            return "Y"

    action = Asked()
    assert deploy(action) is True
    assert action.prompts == ["own"]


# ------------------------------------------------------------------ redeploy


def test_already_deployed_offers_a_redeploy_of_the_same_request(folder):
    action = Deploy(answers=["y", "y"], replies=[VelmorCloudAlreadyDeployedError("exists"), REPLY])
    assert deploy(action, application_name="shop") is True

    assert action.prompts == [DEPLOY_PROMPT, REDEPLOY_PROMPT]
    (first, request, first_items), (second, again, second_items) = action.sent
    assert first == second == "CreateAppDeploy"
    assert again is request
    assert second_items == first_items + [("redeploy", True)]
    assert [e for e, _ in action.events] == ["input", "credentials", "send", "input", "send"]
    assert action.printed == [IN_PROGRESS, "Your API domain: https://api.example.test/"]


@pytest.mark.parametrize("answer", ["Y", "yes", "", None])
def test_redeploy_prompt_accepts_only_exactly_y(folder, answer):
    action = Deploy(answers=["y", answer], replies=[VelmorCloudAlreadyDeployedError("exists")])
    assert deploy(action) is False
    assert len(action.sent) == 1
    assert action.printed == []
    assert not (folder / "app.zip").exists()


def test_no_input_goes_straight_to_the_redeploy(folder):
    class Subclassed(VelmorCloudAlreadyDeployedError):
        pass

    action = Deploy(replies=[Subclassed("exists"), REPLY])
    assert deploy(action, no_input=True) is True
    assert action.prompts == []
    assert action.sent[1][2][-1] == ("redeploy", True)


def test_redeploy_result_is_what_redeploy_returns(folder):
    class Own(Deploy):
        def _redeploy(self, deploy_data):
            return "redeployed"

    action = Own(replies=[VelmorCloudAlreadyDeployedError("exists")])
    assert deploy(action, no_input=True) == "redeployed"


def test_other_errors_of_the_transaction_propagate_unchanged(folder):
    error = ConnectionError("down")
    action = Deploy(replies=[error])
    with pytest.raises(ConnectionError) as caught:
        deploy(action, no_input=True)
    assert caught.value is error
    assert action.printed == []


def test_a_second_already_deployed_error_propagates_from_the_redeploy(folder):
    first, second = VelmorCloudAlreadyDeployedError("one"), VelmorCloudAlreadyDeployedError("two")
    action = Deploy(replies=[first, second])
    with pytest.raises(VelmorCloudAlreadyDeployedError) as caught:
        deploy(action, no_input=True)
    assert caught.value is second
    assert caught.value.__context__ is first
    assert len(action.sent) == 2 and action.printed == []


def test_redeploy_called_directly_flags_the_callers_mapping():
    action = Deploy()
    data = {"data": "x", "redeploy": False, "env_name": "dev"}
    assert action._redeploy(data) is True
    assert list(data.items()) == [("data", "x"), ("redeploy", True), ("env_name", "dev")]
    assert action.sent[0][1] is data


@pytest.mark.parametrize("value", [None, MappingProxyType({}), type("D", (dict,), {})(), [("a", 1)]],
                         ids=["none", "proxy", "dict-subclass", "pairs"])
def test_redeploy_wants_exactly_a_dict(value):
    action = Deploy()
    with pytest.raises(TypeError) as caught:
        action._redeploy(value)
    assert str(caught.value) == (
        f"Argument 'deploy_data' has incorrect type (expected dict, got {type(value).__name__})")
    assert action.sent == []


# ------------------------------------------------------------------ address and messages


@pytest.mark.parametrize("domain", ["", None])
def test_fallback_address_from_the_reply_record(folder, domain):
    reply = {"details": {"domain_url": domain, "application_uuid": "a1b2"}}
    action = Deploy(replies=[reply])
    deploy(action, no_input=True, application_uuid="not-this-one")
    assert action.printed == [IN_PROGRESS, "Your API domain: https://a1b2.env.velmor.app/"]


def test_fallback_address_reads_the_subdomain_and_formats_its_parts(monkeypatch):
    monkeypatch.setattr(rollout_start, "VELMOR_ENV_SUBDOMAIN", 42)
    monkeypatch.setattr(rollout_start, "DeployResponse",
                        lambda **entries: type("R", (), {"domain_url": 0, "application_uuid": None})())
    action = Deploy()
    assert action._redeploy({}) is True
    assert action.printed[1] == "Your API domain: https://None.42.velmor.app/"


def test_a_service_address_is_shown_as_text(monkeypatch):
    class Address:
        def __format__(self, fmt):
            return f"<address{fmt}>"

    monkeypatch.setattr(rollout_start, "DeployResponse", lambda **entries: type("R", (), {"domain_url": Address()})())
    action = Deploy()
    action._redeploy({})
    assert action.printed[1] == "Your API domain: <address>"


@pytest.mark.parametrize(
    "reply,error,message",
    [({}, KeyError, "'details'"),
     ({"details": None}, TypeError, "argument after ** must be a mapping, not NoneType"),
     ({"details": {"domain_url": ["not", "text"]}}, Exception, None)],
    ids=["no-details", "details-none", "record-refuses"])
def test_a_reply_that_gives_no_record_shows_nothing(folder, reply, error, message):
    action = Deploy(replies=[reply])
    with pytest.raises(error) as caught:
        deploy(action, no_input=True)
    if message:
        assert str(caught.value) == message
    assert action.printed == []


def test_details_of_another_mapping_kind_are_copied(folder):
    action = Deploy(replies=[{"details": MappingProxyType({"domain_url": "https://d/"})}])
    deploy(action, no_input=True)
    assert action.printed[1] == "Your API domain: https://d/"


# ------------------------------------------------------------------ failures on the file road


@pytest.mark.parametrize("missing", ["src", "requirements.txt"])
def test_missing_source_sends_nothing_and_leaves_nothing(folder, missing):
    shutil.rmtree(folder / "src") if missing == "src" else (folder / missing).unlink()
    action = Deploy()
    with pytest.raises(FileNotFoundError):
        deploy(action, no_input=True)
    assert scratch_entries() == []
    assert not (folder / "app.zip").exists()
    assert action.events == [] and action.sent == []


def test_a_failed_archive_removes_the_temporary_folder(folder, monkeypatch):
    seen = []

    def make_archive(base_name, format, root_dir):
        seen.append((base_name, format, sorted(p.name for p in Path(root_dir, "app").iterdir())))
        raise OSError("disk full")

    monkeypatch.setattr(shutil, "make_archive", make_archive)
    action = Deploy()
    with pytest.raises(OSError, match="disk full"):
        deploy(action, no_input=True)
    assert seen == [("app", "zip", ["requirements.txt", "src"])]
    assert scratch_entries() == []
    assert action.events == [] and action.sent == []


def test_a_failed_read_leaves_the_archive_and_closes_it(folder, monkeypatch):
    opened = []

    class Unreadable(io.FileIO):
        def read(self, *args):
            raise OSError("bad sector")

    def fake_open(name, mode):
        opened.append(Unreadable(name, mode))
        return opened[-1]

    monkeypatch.setattr(rollout_start, "open", fake_open, raising=False)
    action = Deploy()
    with pytest.raises(OSError, match="bad sector"):
        deploy(action, no_input=True)
    assert [(f.name, f.mode) for f in opened] == [("app.zip", "rb")]
    assert opened[0].closed
    assert (folder / "app.zip").exists()
    assert scratch_entries() == []
    assert action.events == [] and action.sent == []


def test_a_read_error_swallowed_by_the_manager_leaves_the_archive_unbound(folder, monkeypatch):
    class Swallowing:
        def __enter__(self):
            return self

        def read(self):
            raise OSError("bad sector")

        def __exit__(self, *exc):
            return True

    monkeypatch.setattr(rollout_start, "open", lambda name, mode: Swallowing(), raising=False)
    action = Deploy()
    with pytest.raises(UnboundLocalError,
                       match="^cannot access local variable 'zip_archive' where it is not associated with a value$"):
        deploy(action, no_input=True)
    assert action.sent == []


def test_failing_credentials_come_after_the_archive_is_gone(folder):
    error = PermissionError("no login")

    class NoLogin(Deploy):
        def _credentials_data(self):
            super()._credentials_data()
            raise error

    action = NoLogin()
    with pytest.raises(PermissionError) as caught:
        deploy(action, no_input=True)
    assert caught.value is error
    assert action.events == [("credentials", NOTHING)]
    assert action.sent == []


# ------------------------------------------------------------------ shape


@pytest.mark.parametrize("bad,position", [(None, 0), (type("S", (str,), {})("x"), 1), (3, 2)])
def test_texts_are_refused_before_the_prompt(folder, bad, position):
    names = ["deploy_type", "lakehouse_type", "env_name"]
    args = ["docker", "delta", "dev"]
    args[position] = bad
    action = Deploy(answers=["y"])
    with pytest.raises(TypeError) as caught:
        action.action(*args)
    assert str(caught.value) == (
        f"Argument '{names[position]}' has incorrect type (expected str, got {type(bad).__name__})")
    assert action.prompts == [] and action.sent == []


def test_class_shape_and_signatures():
    assert RolloutStartAction.__bases__ == (CloudActionBase,)
    assert RolloutStartAction.__doc__ is None
    assert [n for n in vars(RolloutStartAction) if not n.startswith("__")] == [
        "want_deploy_input", "want_redeploy_input", "action", "_redeploy"]
    assert str(inspect.signature(RolloutStartAction.action)) == (
        "(self, deploy_type: 'str', lakehouse_type: 'str', env_name: 'str', from_env: 'str | None' = None, "
        "application_uuid: 'str | None' = None, application_name: 'str | None' = None, *, no_input: 'bool' = False)"
        " -> 'bool'")
    assert RolloutStartAction.action.__defaults__ == (None, None, None)
    assert RolloutStartAction.action.__kwdefaults__ == {"no_input": False}
    assert str(inspect.signature(RolloutStartAction._redeploy)) == "(self, deploy_data: 'dict[str, Any]') -> 'bool'"
    assert str(inspect.signature(RolloutStartAction.want_deploy_input)) == "(self) -> 'str'"
    assert str(inspect.signature(RolloutStartAction.want_redeploy_input)) == "(self) -> 'str'"
    assert [n for n in vars(rollout_start) if not n.startswith("__")] == [
        "base64", "shutil", "tempfile", "Path", "Any", "VELMOR_ENV_SUBDOMAIN", "DeployResponse", "CloudActionBase",
        "VelmorCloudAlreadyDeployedError", "RolloutStartAction"]


def test_no_reference_leak_on_the_redeploy_path(assert_no_leak):
    class Quiet(RolloutStartAction):
        def execute_transaction(self, name, request):
            return reply

        def _print(self, message):
            pass

    reply = {"details": {"domain_url": None, "application_uuid": "u"}}
    data = {"data": "x"}
    action = Quiet(print)
    assert_no_leak(lambda: action._redeploy(data), reply, data, action)


# ------------------------------------------------------------------ leak pass scenarios

ROLLOUT = "velmor.cloud.services.actions.rollout_start:RolloutStartAction"


class Quiet(RolloutStartAction):
    """Answers and replies the same way every time; keeps nothing."""

    answer = "n"
    reply = REPLY

    def _input(self, prompt):
        return self.answer

    def _print(self, message):
        pass

    def execute_transaction(self, name, request):
        if isinstance(self.reply, type):
            raise self.reply("again")  # a new one each time: a raised one keeps its traceback
        return self.reply


def asking(name):
    def make(folder):
        action = Quiet(print)
        return getattr(action, name), (action,)

    return make


for leak_prompt in ("want_deploy_input", "want_redeploy_input"):
    leak_case(f"{ROLLOUT}.{leak_prompt}")(asking(leak_prompt))


@leak_case(f"{ROLLOUT}.action", "the deploy declined")
def _(folder):
    action = Quiet(print)
    return lambda: action.action("docker", "delta", "dev"), (action,)


@leak_case(f"{ROLLOUT}.action", repeat=300)
def _(folder):
    (folder / "src").mkdir()
    (folder / "src" / "main.py").write_text("print('hi')\n")
    (folder / "requirements.txt").write_text("pydantic\n")
    action = Quiet(print)

    def deploy_here():
        previous = os.getcwd()
        os.chdir(folder)
        try:
            return action.action("docker", "delta", "dev", no_input=True)
        finally:
            os.chdir(previous)

    return deploy_here, (action,)


@leak_case(f"{ROLLOUT}._redeploy")
def _(folder):
    action = Quiet(print)
    request = {"data": "x"}
    return lambda: action._redeploy(request), (action, request)


@leak_case(f"{ROLLOUT}._redeploy", "the transaction fails", expect=(VelmorCloudAlreadyDeployedError,))
def _(folder):
    action = Quiet(print)
    action.reply = VelmorCloudAlreadyDeployedError
    request = {"data": "x"}
    return lambda: action._redeploy(request), (action, request)


@pytest.mark.parametrize("handler", [type("Plain", (), {}), (ValueError, "text")], ids=["plain-class", "tuple-with-text"])
def test_an_except_clause_naming_no_exception_class_is_refused(folder, monkeypatch, handler):
    """As `except X:` does in Python: the refusal comes when an error is to be matched, with the
    error being handled as its context."""
    monkeypatch.setattr(rollout_start, "VelmorCloudAlreadyDeployedError", handler)
    error = ConnectionError("down")
    with pytest.raises(TypeError, match="^catching classes that do not inherit from BaseException is not allowed$") as caught:
        deploy(Deploy(replies=[error]), no_input=True)
    assert caught.value.__context__ is error
