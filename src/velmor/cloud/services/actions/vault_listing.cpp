// VaultListingAction: lists the secrets of an environment, with their values when asked.
#include "action_pattern.hpp"

using namespace cloud;

static const Row row{
    .class_name = "VaultListingAction",
    .transaction = "VaultListing",
    .params = {text("env_name"),
               optional_text("application_uuid"),
               optional_text("application_name"),
               flag("with_values", Default::False)},
    .request = {"env_name", "application_uuid", "application_name", "with_values"},
    .result = details_record("VaultListingDetails"),
};

VELMOR_CLOUD_ACTION(vault_listing, row)
