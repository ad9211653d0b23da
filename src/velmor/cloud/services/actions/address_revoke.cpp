// AddressRevokeAction: removes one IP address from an environment's allowlist.
#include "action_pattern.hpp"

using namespace cloud;

// Each key finds its argument by name, so the two orders may differ: the keys here take bound
// positions 1, 2, 4, 3. An omitted ip_address goes out as None.
static const Row row{
    .class_name = "AddressRevokeAction",
    .transaction = "RemoveAllowlistIP",
    .params = {text("env_name"),
               optional_text("ip_address"),
               optional_text("application_name"),
               optional_text("application_uuid")},
    .request = {"env_name", "ip_address", "application_uuid", "application_name"},
    .result = returns_true(),
};

VELMOR_CLOUD_ACTION(address_revoke, row)
