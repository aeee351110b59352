#pragma once
// One claimed queue file on its way from a scanner to a delivery worker.

#include <functional>
#include <memory>
#include <string>

#include "delivery/delivery_slots.h"

namespace fm {

class CSvrContext;

// Files from "queuel" and "queuell" (every recipient local) are kind 1 and go first;
// every other folder gives kind 2.
inline constexpr int kLocalMessageKind = 1;
inline constexpr int kOtherMessageKind = 2;

struct PickRequest;
// Turns a claimed file into deliveries and removes it. It may throw; the worker catches
// and logs it with `step`.
using PickProcess = std::function<void(PickRequest& request)>;

struct PickRequest {
  std::string path;     // the claimed ".out" file
  std::string folder;   // the queue folder it was found in
  std::string bind_ip;  // local address for remote deliveries ("0.0.0.0": any)
  std::string host;     // greeting name for remote deliveries; empty: the server's own
  int priority = kOtherMessageKind;  // the message kind; the pool serves lower kinds first
  CSvrContext* root = nullptr;
  PickProcess process;
  // The delivery slots of its remote recipients (null for local-only files); processing
  // hands each back when its recipient is done, the rest go with the request.
  std::unique_ptr<CDeliverySlots> slots;
  int step = 0;  // how far processing got, for the exception report
};

}  // namespace fm
