"""Reply records of the cloud service's transactions.

Actions build them by keyword from a reply (or its "details" entry); unknown keys are kept, as
the service may add fields before the framework knows them.
"""

from typing import Any

from pydantic import BaseModel, ConfigDict


class CloudResponse(BaseModel):
    model_config = ConfigDict(extra="allow")


class DeployResponse(CloudResponse):
    application_uuid: str | None = None
    deployment_id: str | None = None
    domain_url: str | None = None
    status: str | None = None


class RolloutListingResponse(CloudResponse):
    deployments: list[dict[str, Any]] = []


class RolloutChangeStatusResponse(CloudResponse):
    deployment_id: str | None = None
    status: str | None = None


class StageOpenResponse(CloudResponse):
    status: str | None = None
    message: str | None = None
    details: dict[str, Any] | None = None


class StageListingResponse(CloudResponse):
    status: str | None = None
    message: str | None = None
    details: list[dict[str, Any]] | dict[str, Any] | None = None


class VaultListingDetails(CloudResponse):
    secrets: list[Any] = []


class RequirementListingDetails(CloudResponse):
    dependencies: list[Any] = []


class GatePutResponse(CloudResponse):
    status: str | None = None
    message: str | None = None
    details: dict[str, Any] | None = None


class HealthProbeResponse(CloudResponse):
    status: str | None = None
    message: str | None = None
    details: dict[str, Any] | None = None
