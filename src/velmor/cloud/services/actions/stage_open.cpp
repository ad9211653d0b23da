// StageOpenAction: creates an environment of an application; every parameter is keyword-only.
#include "action_pattern.hpp"

using namespace cloud;

static const Row row{
    .class_name = "StageOpenAction",
    .transaction = "EnvCreate",
    .params = {text("env_name").kw(),
               optional_text("application_name").kw(),
               optional_text("application_uuid").kw()},
    .request = {"env_name", "application_uuid", "application_name"},
    .result = reply_record("StageOpenResponse"),
};

VELMOR_CLOUD_ACTION(stage_open, row)
