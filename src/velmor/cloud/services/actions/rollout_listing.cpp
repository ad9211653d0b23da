// RolloutListingAction: lists the deploys of the caller's applications.
#include "action_pattern.hpp"

using namespace cloud;

static const Row row{
    .class_name = "RolloutListingAction",
    .transaction = "RolloutListing",
    .params = {flag("list_all", Default::True)},
    .request = {"list_all"},
    .result = details_record("RolloutListingResponse"),
};

VELMOR_CLOUD_ACTION(rollout_listing, row)
