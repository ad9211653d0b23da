import pytest

from velmor.cloud.models.base import DeployResponse, GatePutResponse
from velmor.cloud.services.actions.base import CloudActionBase
from velmor.errors import VelmorCloudAlreadyDeployedError, VelmorCloudError


class Service:
    """An in-process cloud service: records each transaction and answers from a script."""

    def __init__(self, *replies):
        self.calls = []
        self.replies = list(replies)

    def __call__(self, name, request):
        self.calls.append((name, request))
        reply = self.replies.pop(0)
        if isinstance(reply, BaseException):
            raise reply
        return reply


def test_execute_transaction_hands_name_and_request_to_the_transport():
    service = Service({"details": {"ok": True}})
    action = CloudActionBase(service, credentials=b"token")
    request = {"data": "dG9rZW4=", "env_name": "e"}
    assert action.execute_transaction("GatePut", request) == {"details": {"ok": True}}
    assert service.calls == [("GatePut", request)] and service.calls[0][1] is request
    assert action._credentials_data() == b"token"
    assert CloudActionBase(service)._credentials_data() == b""


def test_transport_errors_reach_the_caller_unchanged():
    error = VelmorCloudAlreadyDeployedError("already deployed")
    action = CloudActionBase(Service(error))
    with pytest.raises(VelmorCloudAlreadyDeployedError) as raised:
        action.execute_transaction("CreateAppDeploy", {"data": ""})
    assert raised.value is error and isinstance(error, VelmorCloudError)


@pytest.mark.parametrize("transport, credentials", [(None, b""), (print, "text")])
def test_constructor_refuses_a_missing_transport_or_text_credentials(transport, credentials):
    with pytest.raises(TypeError):
        CloudActionBase(transport, credentials=credentials)


def test_prompt_and_message_use_the_terminal(monkeypatch, capsys):
    monkeypatch.setattr("builtins.input", lambda prompt: f"answer to {prompt}")
    action = CloudActionBase(Service())
    assert action._input("Deploy? ") == "answer to Deploy? "
    action._print("Deployed")
    assert capsys.readouterr().out == "Deployed\n"


def test_reply_records_accept_unknown_fields():
    deploy = DeployResponse(domain_url=None, application_uuid="u", region="eu")
    assert (deploy.domain_url, deploy.application_uuid, deploy.model_extra) == (None, "u", {"region": "eu"})
    assert GatePutResponse(**{"status": "ok"}).status == "ok"
