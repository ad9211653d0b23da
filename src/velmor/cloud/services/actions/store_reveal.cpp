// StoreRevealAction: exposes the database of an environment; returns the reply's details as they came.
#include "action_pattern.hpp"

using namespace cloud;

static const Row row{
    .class_name = "StoreRevealAction",
    .transaction = "ExposeApplicationDB",
    .params = {text("env_name"),
               optional_text("application_name"),
               optional_text("application_uuid"),
               optional_text("ip_address")},
    .request = {"env_name", "application_uuid", "application_name", "ip_address"},
    .result = details_mapping(),
};

VELMOR_CLOUD_ACTION(store_reveal, row)
