// RolloutChangeAction: asks the status of one deploy.
#include "action_pattern.hpp"

using namespace cloud;

static const Row row{
    .class_name = "RolloutChangeAction",
    .transaction = "CheckDeployStatus",
    .params = {text("deployment_id")},
    .request = {"deployment_id"},
    .result = details_record("RolloutChangeStatusResponse"),
};

VELMOR_CLOUD_ACTION(rollout_change, row)
