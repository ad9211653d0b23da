// HealthProbeAction: fetches the monitoring information of an environment.
#include "action_pattern.hpp"

using namespace cloud;

// The whole reply, not its "details", is unpacked into keyword arguments of HealthProbeResponse, a
// class imported at load and looked up again on each call.
static const Row row{
    .class_name = "HealthProbeAction",
    .transaction = "HealthProbe",
    .params = {text("env_name"),
               optional_text("application_name"),
               optional_text("application_uuid")},
    .request = {"env_name", "application_uuid", "application_name"},
    .result = reply_record("HealthProbeResponse"),
};

VELMOR_CLOUD_ACTION(health_probe, row)
