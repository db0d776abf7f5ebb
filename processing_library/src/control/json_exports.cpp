// In-process JSON control clients.
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "common/call_record.h"
#include "control/instance.h"
#include "control/json_control_client.h"
#include "vornix.h"

using namespace vornix::stub;

namespace {

// A host may share one client between threads; answers are made one at a time.
struct InProcessClient {
  explicit InProcessClient(std::shared_ptr<InstanceControl> control) : client(std::move(control)) {}
  std::mutex mutex;
  JsonControlClient client;
};

HandleRegistry<InProcessClient>& clientRegistry() {
  static HandleRegistry<InProcessClient> registry;
  return registry;
}

}  // namespace

extern "C" {

JsonClientHandle vornix_NewClient(ProcessHandle instance) {
  recordCall("vornix_NewClient");
  const auto found = findInstance(instance);
  if (found == nullptr) return nullptr;
  return static_cast<JsonClientHandle>(
      clientRegistry().add(std::make_shared<InProcessClient>(found->control())));
}

void vornix_DeleteClient(JsonClientHandle client) {
  recordCall("vornix_DeleteClient");
  clientRegistry().remove(client);
}

char* vornix_ProcessJson(JsonClientHandle client, const char* request, int* aux) {
  recordCall("vornix_ProcessJson");
  const auto found = clientRegistry().find(client);
  if (found == nullptr || request == nullptr) return nullptr;
  if (aux != nullptr) *aux = 0;
  std::string answer;
  {
    std::lock_guard lock(found->mutex);
    answer = found->client.answer(request);
  }
  char* copy = static_cast<char*>(std::malloc(answer.size() + 1));
  if (copy != nullptr) std::memcpy(copy, answer.c_str(), answer.size() + 1);
  return copy;
}

void vornix_FreeJsonAnswer(char* answer) {
  recordCall("vornix_FreeJsonAnswer");
  std::free(answer);
}

}  // extern "C"
