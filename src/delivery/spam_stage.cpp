/*
 * Holds at most one spam-stage factory in a function-local static; StartSpamStage builds a stage
 * only when a factory exists and the context has none yet.
 */
#include "delivery/spam_stage.h"

#include "core/svr_context.h"

namespace fm {
namespace {

SpamStageFactory& Factory() {
  static SpamStageFactory factory;
  return factory;
}

}  // namespace

// A later registration replaces the earlier factory.
void RegisterSpamStage(SpamStageFactory factory) { Factory() = std::move(factory); }

void StartSpamStage(CSvrContext& context) {
  if (Factory() && context.SpamStage() == nullptr) context.SetSpamStage(Factory()(context));
}

}  // namespace fm
