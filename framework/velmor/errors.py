"""Errors raised by the framework's components."""


class VelmorError(Exception):
    """Base of every framework error."""


class VelmorConfigError(VelmorError):
    """The configuration is missing something a component needs."""


class VelmorObjectNotFoundError(VelmorError):
    """A query that must find one record found none."""


class VelmorMultipleObjectsFoundError(VelmorError):
    """A query that must find one record found several."""


class VelmorValidationError(VelmorError):
    """A value does not fit what the component accepts."""


class VelmorSchemaError(VelmorError):
    """A class schema is unknown, invalid or could not be compiled."""


class VelmorConnectionError(VelmorError):
    """A data connection is unknown or refused the operation."""


class VelmorCloudError(VelmorError):
    """The cloud service refused or failed a transaction."""


class VelmorCloudAuthenticationError(VelmorCloudError):
    """The cloud service did not accept the caller's credentials."""


class VelmorCloudAlreadyDeployedError(VelmorCloudError):
    """The application is already deployed; a redeploy must be asked for explicitly."""
