// VaultPutAction: adds one secret to an environment; the value travels as the caller gave it.
#include "action_pattern.hpp"

using namespace cloud;

static const Row row{
    .class_name = "VaultPutAction",
    .transaction = "CreateSecret",
    .params = {text("secret_name"),
               text("secret_value"),
               text("env_name"),
               optional_text("application_uuid"),
               optional_text("application_name")},
    .request = {"secret_name", "secret_value", "env_name", "application_uuid", "application_name"},
    .result = returns_true(),
};

VELMOR_CLOUD_ACTION(vault_put, row)
