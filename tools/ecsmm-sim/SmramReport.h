// The SMRAM audit and the SMM stacks on the image, per SMI kind: what each
// kind reached outside SMRAM (--smram-audit), and its deepest use of the
// SMM stack, healthy and under every fault of the catalogue (--stack).
#pragma once

#include <string>

#include "Scenario.h"

namespace ecsmmsim {

// Every SMI kind and protocol slot, and the late variable service's
// notification, after the campaigns' base set-up and then Setup's set-up
// lines (memory placements, say). False when a run failed.
bool RunSmramAudit(const std::string &ImagePath, const Scenario &Setup, std::string *Table);

// Every SMI kind, healthy and under each fault of the catalogue.
bool RunStackCampaign(const std::string &ImagePath, std::string *Table);

} // namespace ecsmmsim
