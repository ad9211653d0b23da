// GatePutAction: puts basic authentication, with a user name and a password, in front of an environment.
#include "action_pattern.hpp"

using namespace cloud;

static const Row row{
    .class_name = "GatePutAction",
    .transaction = "GatePut",
    .params = {text("env_name"),
               optional_text("username"),
               optional_text("password"),
               optional_text("application_name"),
               optional_text("application_uuid")},
    .request = {"env_name", "username", "password", "application_uuid", "application_name"},
    .result = reply_record("GatePutResponse"),
};

VELMOR_CLOUD_ACTION(gate_put, row)
