// RequirementListingAction: lists the dependencies of an environment.
#include "action_pattern.hpp"

using namespace cloud;

// Only the reply's "details" entry is unpacked into the record's keyword arguments; whatever else
// the reply holds is ignored. Both application texts are sent even when None.
static const Row row{
    .class_name = "RequirementListingAction",
    .transaction = "ListApplicationDependencies",
    .params = {text("env_name"),
               optional_text("application_name"),
               optional_text("application_uuid")},
    .request = {"env_name", "application_uuid", "application_name"},
    .result = details_record("RequirementListingDetails"),
};

VELMOR_CLOUD_ACTION(requirement_listing, row)
