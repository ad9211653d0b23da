// GateRevealAction: fetches the basic-auth credentials of an environment, as the record of their creation.
#include "action_pattern.hpp"

using namespace cloud;

static const Row row{
    .class_name = "GateRevealAction",
    .transaction = "GateReveal",
    .params = {text("env_name"),
               optional_text("application_name"),
               optional_text("application_uuid")},
    .request = {"env_name", "application_uuid", "application_name"},
    .result = reply_record("GatePutResponse"),
};

VELMOR_CLOUD_ACTION(gate_reveal, row)
