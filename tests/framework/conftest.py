import pytest


@pytest.fixture(autouse=True)
def clean_framework_state(clean_framework_state):
    """Every stand-in test starts from an empty framework."""
    yield
