/*
 * Keeps one process-wide map from service name to session factory, with one mutex around each
 * registration and lookup; registering a name again replaces its factory.
 */
#include "net/session_factory.h"

#include <map>
#include <mutex>
#include <string>

namespace fm {

namespace {

std::mutex& FactoryMutex() {
  static std::mutex mutex;
  return mutex;
}

// std::less<> lets find take the string_view directly, without building a std::string.
std::map<std::string, SessionFactory, std::less<>>& Factories() {
  static std::map<std::string, SessionFactory, std::less<>> factories;
  return factories;
}

}  // namespace

void RegisterSessionFactory(std::string_view service, SessionFactory factory) {
  std::lock_guard lock(FactoryMutex());
  Factories()[std::string(service)] = std::move(factory);
}

SessionFactory FindSessionFactory(std::string_view service) {
  std::lock_guard lock(FactoryMutex());
  auto found = Factories().find(service);
  // Returns a copy, so the caller can use the factory after the lock is released.
  return found == Factories().end() ? SessionFactory() : found->second;
}

}  // namespace fm
