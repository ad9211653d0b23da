import pytest


@pytest.fixture(autouse=True)
def every_test_starts_clean(clean_framework_state):
    yield
