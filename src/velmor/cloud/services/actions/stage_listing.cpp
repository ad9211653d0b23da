// StageListingAction: lists the environments of an application; every parameter is keyword-only.
#include "action_pattern.hpp"

using namespace cloud;

static const Row row{
    .class_name = "StageListingAction",
    .transaction = "EnvList",
    .params = {optional_text("application_name").kw(),
               optional_text("application_uuid").kw()},
    .request = {"application_uuid", "application_name"},
    .result = reply_record("StageListingResponse"),
};

VELMOR_CLOUD_ACTION(stage_listing, row)
