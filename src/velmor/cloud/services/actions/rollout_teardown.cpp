// RolloutTeardownAction: destroys one deploy.
#include "action_pattern.hpp"

using namespace cloud;

static const Row row{
    .class_name = "RolloutTeardownAction",
    .transaction = "DestroyAppDeploy",
    .params = {text("deployment_id")},
    .request = {"deployment_id"},
    .result = returns_true(),
};

// The engine keeps the row's address for later calls, so the row must have static storage.
VELMOR_CLOUD_ACTION(rollout_teardown, row)
