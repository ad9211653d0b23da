// GateDropAction: removes basic authentication from an environment.
#include "action_pattern.hpp"

using namespace cloud;

// The reply is dropped unread, so the method returns True once execute_transaction returns; only
// an exception tells the caller that the call failed.
static const Row row{
    .class_name = "GateDropAction",
    .transaction = "RemoveBasicAuth",
    .params = {text("env_name"),
               optional_text("application_name"),
               optional_text("application_uuid")},
    .request = {"env_name", "application_uuid", "application_name"},
    .result = returns_true(),
};

VELMOR_CLOUD_ACTION(gate_drop, row)
