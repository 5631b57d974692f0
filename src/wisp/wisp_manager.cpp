#include "wisp/wisp_manager.h"

#include "wisp/wisp_server.h"

namespace gw::wisp {

void WispManager::RegisterCallback(const std::string& transfer_id, std::shared_ptr<MessageQueue> queue) {
  Server().RegisterCallback(transfer_id, std::move(queue));
}

void WispManager::DeRegisterCallback(const std::string& transfer_id) { Server().DeRegisterCallback(transfer_id); }

}  // namespace gw::wisp
