// RequirementPutAction: adds one dependency to an environment.
#include "action_pattern.hpp"

using namespace cloud;

// Positional callers give dependency_name first, while the request sends env_name first: the keys
// take bound positions 2, 1, 4, 3. Reordering the parameters would break those callers.
static const Row row{
    .class_name = "RequirementPutAction",
    .transaction = "AddApplicationDependency",
    .params = {text("dependency_name"),
               text("env_name"),
               optional_text("application_name"),
               optional_text("application_uuid")},
    .request = {"env_name", "dependency_name", "application_uuid", "application_name"},
    .result = returns_true(),
};

VELMOR_CLOUD_ACTION(requirement_put, row)
