// VaultDropAction: deletes one secret of an environment.
#include "action_pattern.hpp"

using namespace cloud;

// Here application_uuid precedes application_name among the parameters, so positional callers
// depend on that order. Both required texts are tested before the credentials are taken.
static const Row row{
    .class_name = "VaultDropAction",
    .transaction = "VaultDrop",
    .params = {text("secret_name"),
               text("env_name"),
               optional_text("application_uuid"),
               optional_text("application_name")},
    .request = {"env_name", "secret_name", "application_uuid", "application_name"},
    .result = returns_true(),
};

VELMOR_CLOUD_ACTION(vault_drop, row)
