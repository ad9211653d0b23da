"""The deploy action as plain Python: the twin of velmor.cloud.services.actions.rollout_start."""

import base64
import shutil
import tempfile
from pathlib import Path
from typing import Any

from velmor.cloud.constants import VELMOR_ENV_SUBDOMAIN
from velmor.cloud.models.base import DeployResponse
from velmor.cloud.services.actions.base import CloudActionBase
from velmor.errors import VelmorCloudAlreadyDeployedError


class RolloutStartAction(CloudActionBase):
    def want_deploy_input(self) -> "str":
        return self._input("Do you want to deploy your app? (y/N): ")

    def want_redeploy_input(self) -> "str":
        return self._input("Deploy already exists. Do you want to redeploy your app? (y/N): ")

    def action(
        self,
        deploy_type: "str",
        lakehouse_type: "str",
        env_name: "str",
        from_env: "str | None" = None,
        application_uuid: "str | None" = None,
        application_name: "str | None" = None,
        *,
        no_input: "bool" = False,
    ) -> "bool":
        for name, value in (("deploy_type", deploy_type), ("lakehouse_type", lakehouse_type), ("env_name", env_name)):
            if type(value) is not str:
                raise TypeError(f"Argument '{name}' has incorrect type (expected str, got {type(value).__name__})")
        if not no_input and self.want_deploy_input().lower() != "y":
            return False
        with tempfile.TemporaryDirectory() as temp_dir:
            app_dir = Path(temp_dir) / "app"
            shutil.copytree("src", app_dir / "src")
            shutil.copy("requirements.txt", app_dir / "requirements.txt")
            shutil.make_archive("app", "zip", temp_dir)
        with open("app.zip", "rb") as archive:
            zip_archive = base64.b64encode(archive.read()).decode("utf-8")
        Path("app.zip").unlink(missing_ok=True)
        data = self._credentials_data()
        request = {
            "data": base64.b64encode(data).decode("utf-8"),
            "zip_archive": zip_archive,
            "deploy_type": deploy_type,
            "env_name": env_name,
            "from_env": from_env,
            "lakehouse_type": lakehouse_type,
            "application_uuid": application_uuid,
            "application_name": application_name,
        }
        try:
            reply = self.execute_transaction("CreateAppDeploy", request)
        except VelmorCloudAlreadyDeployedError:
            if not no_input and self.want_redeploy_input() != "y":
                return False
            return self._redeploy(request)
        return _show_deploy(self, reply)

    def _redeploy(self, deploy_data: "dict[str, Any]") -> "bool":
        deploy_data["redeploy"] = True
        return _show_deploy(self, self.execute_transaction("CreateAppDeploy", deploy_data))



def _show_deploy(action, reply):
    details = DeployResponse(**reply["details"])
    address = details.domain_url or f"https://{details.application_uuid}.{VELMOR_ENV_SUBDOMAIN}.velmor.app/"
    action._print("Deploy is in progress now. After a few minutes, you can check the status of your deploy.")
    action._print(f"Your API domain: {address}")
    return True
