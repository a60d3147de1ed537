#pragma once
// The permission remediation text that a refused capture, a missing helper
// and permission_remediation() show, built from the commands the Python
// package's cli module names.

#include <string>

namespace tavro::native {

// Takes the GIL itself, so any thread may call it. Built afresh each call;
// a missing or failing tavro_packet.cli gives the fixed commands, and its
// grant_gap() (what keeps this user from the granted helper) picks the
// text's first paragraph.
std::string remediation_text();

}  // namespace tavro::native
