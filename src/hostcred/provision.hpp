// Internal steps of provisioning.
#pragma once

#include "hostcred/hostcred.hpp"

namespace tesk::hostcred {

// Both take a normalized Config.
Status createCredential(const Context& ctx, const Config& config);
Status verifyExisting(const Context& ctx, const Config& config);

}  // namespace tesk::hostcred
