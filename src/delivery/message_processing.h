#pragma once
// What a delivery worker does with a claimed queue file.

#include "delivery/pick_request.h"

namespace fm {

// Processes the claimed file of `request` and removes it.
void ProcessPickedMessage(PickRequest& request);

}  // namespace fm
