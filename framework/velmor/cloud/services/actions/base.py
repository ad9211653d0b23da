"""Base of every cloud action: credentials, the transaction call and the user prompts."""

from collections.abc import Callable, Mapping
from typing import Any

# A transport takes the transaction name and the request mapping and returns the reply mapping;
# it reports every failure by raising one of the framework's errors (velmor.errors).
Transport = Callable[[str, dict[str, Any]], Mapping[str, Any]]


class CloudActionBase:
    def __init__(self, transport: Transport, *, credentials: bytes = b"") -> None:
        if not callable(transport):
            raise TypeError(f"transport must be callable, not {type(transport).__name__}")
        if not isinstance(credentials, (bytes, bytearray)):
            raise TypeError(f"credentials must be bytes, not {type(credentials).__name__}")
        self._transport = transport
        self._credentials = bytes(credentials)

    def _credentials_data(self) -> bytes:
        return self._credentials

    def execute_transaction(self, name: str, request: dict[str, Any]) -> Any:
        return self._transport(name, request)

    def _input(self, prompt: str) -> str:
        return input(prompt)

    def _print(self, message: str) -> None:
        print(message)
